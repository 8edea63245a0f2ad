// FuseOps' directory listings: opendir, and readdir answering from the entries a directory handle
// has listed so far, asking the callback table for the next buffer only when the kernel reads past
// them. Kept apart because the listing state of a handle is touched nowhere else.
#include "platform/fsp/fuse3/ops.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/log.hpp"
#include "platform/fsp/dir_info.hpp"
#include "platform/fsp/wide.hpp"
#include "platform/fsp/fuse3/ops_internal.hpp"

namespace qoz::platform::fsp::fuse3 {

using namespace ops_detail;

Result<std::uint64_t> FuseOps::opendir(std::uint64_t node) {
  // Its last path may lead to another folder now.
  if (nodes_.detached(node)) return std::unexpected(ENOENT);
  auto path = path_of(node);
  if (!path) return std::unexpected(path.error());
  constexpr UINT32 kAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | kQueryRights;
  auto opened = open_path(*path, (FILE_OPEN << 24) | FILE_DIRECTORY_FILE, kAccess);
  if (!opened) return std::unexpected(opened.error());
  auto h = std::make_shared<Handle>();
  h->context = opened->context;
  h->access = kAccess;
  h->node = node;
  h->directory = true;
  return add_handle(std::move(h));
}

void FuseOps::readdir(std::uint64_t fh, std::uint64_t offset,
                      std::function<void(Result<std::vector<DirItem>>)> done) {
  auto h = handle(fh);
  if (h == nullptr) return done(std::unexpected(EBADF));
  if (api_->ReadDirectory == nullptr) return done(std::unexpected(EOPNOTSUPP));
  {
    std::lock_guard lock(h->listing_mutex);
    if (offset == 0) {
      // A new pass (opendir or rewinddir) lists afresh.
      h->listed.clear();
      h->listed_names.clear();
      h->listing_ended = false;
    }
    if (offset > h->listed.size()) return done(std::unexpected(EINVAL));
    if (offset < h->listed.size() || h->listing_ended) {
      return done(std::vector<DirItem>(h->listed.begin() + static_cast<std::ptrdiff_t>(offset),
                                       h->listed.end()));
    }
  }
  fetch_directory(std::move(h), offset, std::move(done));
}

void FuseOps::fetch_directory(std::shared_ptr<Handle> h, std::uint64_t offset,
                              std::function<void(Result<std::vector<DirItem>>)> done) {
  std::optional<std::u16string> marker;
  {
    std::lock_guard lock(h->listing_mutex);
    if (!h->listed_names.empty()) marker = h->listed_names.back();
  }
  auto buffer = std::make_shared<std::vector<std::byte>>(kDirBufferSize);
  const std::uint64_t hint =
      pending_.add([this, buffer, h, offset, done](const FSP_FSCTL_TRANSACT_RSP& rsp, FspReadPieces*) {
        if (!nt_success(rsp.IoStatus.Status)) return done(fail(rsp.IoStatus.Status));
        const std::size_t n = std::min<std::size_t>(rsp.IoStatus.Information, buffer->size());
        DirChunk chunk = parse_dir_info_buffer(std::span(buffer->data(), n));
        if (chunk.malformed) return done(std::unexpected(EIO));
        std::lock_guard lock(h->listing_mutex);
        if (offset != h->listed.size()) return done(std::unexpected(EINVAL));
        for (DirEntry& entry : chunk.entries) {
          auto name = utf16_to_utf8(entry.name);
          if (!name) continue;
          DirItem item;
          item.name = *name;
          item.type = is_link(entry.info)        ? S_IFLNK
                      : is_directory(entry.info) ? S_IFDIR
                                                 : S_IFREG;
          // The number a stat of the entry answers (stat_from_file_info).
          if (entry.info.IndexNumber != 0) {
            item.ino = entry.info.IndexNumber;
          } else if (item.name == ".") {
            item.ino = h->node;
          } else if (item.name == "..") {
            item.ino = kUnknownIno;
          } else {
            item.ino = nodes_.find(h->node, entry.name).value_or(kUnknownIno);
          }
          item.next = h->listed.size() + 1;
          item.info = entry.info;
          h->listed.push_back(std::move(item));
          h->listed_names.push_back(std::move(entry.name));
        }
        // A chunk that adds nothing ends the listing even without the end mark.
        if (chunk.end || chunk.entries.empty()) h->listing_ended = true;
        done(std::vector<DirItem>(h->listed.begin() + static_cast<std::ptrdiff_t>(offset),
                                  h->listed.end()));
      });
  ULONG transferred = 0;
  NTSTATUS status;
  {
    std::u16string marker_text = marker.value_or(u"");
    OperationScope scope(FspFsctlTransactQueryDirectoryKind, hint);
    status = api_->ReadDirectory(fs_, h->context, nullptr, marker ? marker_text.data() : nullptr,
                                 buffer->data(), static_cast<ULONG>(buffer->size()), &transferred);
  }
  if (status == STATUS_PENDING) return;
  if (auto completion = pending_.take(hint)) {
    FSP_FSCTL_TRANSACT_RSP rsp{};
    rsp.Hint = hint;
    rsp.IoStatus.Status = status;
    rsp.IoStatus.Information = transferred;
    (*completion)(rsp, nullptr);
  }
}

}  // namespace qoz::platform::fsp::fuse3
