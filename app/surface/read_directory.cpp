#include "app/surface/read_directory.hpp"

#include <algorithm>
#include <cstring>

#include "app/surface/pending_response.hpp"
#include "app/surface/status_map.hpp"
#include "app/surface/windows_path.hpp"
#include "base/log.hpp"
#include "platform/fsp/wide.hpp"

namespace qoz::app::surface {

namespace fsp = platform::fsp;

namespace {

using Listing = std::shared_ptr<const DirSnapshot>;

std::expected<Listing, NTSTATUS> snapshot_of(const fs::ListingSnapshot& listing, std::uint64_t dir) {
  auto snapshot = std::make_shared<DirSnapshot>();
  snapshot->entries.reserve(listing.entries.size() + 2);
  for (const auto& child : listing.entries) snapshot->entries.push_back({child.name, child});
  for (const char* dot : {".", ".."}) {
    fs::ListingSnapshotEntry self;
    self.name = dot;
    self.ino = dir;
    self.kind = fs::kind::directory;
    snapshot->entries.push_back({dot, self});
  }
  std::stable_sort(snapshot->entries.begin(), snapshot->entries.end(),
                   [](const DirSnapshotEntry& a, const DirSnapshotEntry& b) { return compare_names(a.name, b.name) < 0; });
  return Listing(std::move(snapshot));
}

boost::asio::awaitable<std::expected<Listing, NTSTATUS>> acquire_dir_snapshot(WinFspFileSystem& core, std::uint64_t fh,
                                                                               bool restart, Listing cached,
                                                                               fs::RequestContextPtr context) {
  const auto& d = core.dispatcher();
  auto handle = d.handle_table->lookup_handle(fh);
  if (!handle || handle->resource.kind != fs::HandleKind::Directory) co_return std::unexpected(fsp::STATUS_INVALID_HANDLE);
  if (d.options->readdir_mode == fs::ReaddirMode::stream) co_return std::unexpected(fsp::STATUS_NOT_SUPPORTED);
  if (!restart && cached) co_return cached;
  auto children = co_await core.calls().populate_dir_children(handle->ino, fs::ContextCapture(std::move(context)));
  if (!children) co_return std::unexpected(errno_to_ntstatus(children.error()));
  co_return snapshot_of(**children, handle->ino);
}

struct ReadDirWork {
  PendingResponse response;
  AsyncFileSnapshot file;
  std::optional<std::string> marker;
  base::log::Span span;

  static boost::asio::awaitable<void> run(ReadDirWork self, fs::RequestContextPtr context) {
    auto permit = co_await base::Semaphore::acquire_owned(self.file.request_lock);
    auto listed = co_await self.list(std::move(context));
    if (listed) {
      self.response.answer(fsp::STATUS_SUCCESS, *listed);
    } else {
      self.response.answer(listed.error(), 0);
    }
  }

  boost::asio::awaitable<std::expected<std::uint32_t, NTSTATUS>> list(fs::RequestContextPtr context) {
    WinFspFileSystem& core = *file.core;
    const std::uint64_t dir = file.ino;
    auto self_info = co_await core.calls().getattr_info(dir);
    if (!self_info) co_return std::unexpected(self_info.error());
    auto inode = core.dispatcher().inode_table->find_inode(dir);
    if (!inode) co_return std::unexpected(fsp::STATUS_OBJECT_NAME_NOT_FOUND);
    auto parent_info = co_await core.calls().getattr_info(inode->parent_ino());
    if (!parent_info) co_return std::unexpected(parent_info.error());

    Listing cached;
    {
      std::lock_guard lock(file.snapshot_slot->mutex);
      cached = file.snapshot_slot->snapshot;
    }
    auto snapshot = co_await acquire_dir_snapshot(core, file.fh, !marker.has_value(), cached, std::move(context));
    if (!snapshot) co_return std::unexpected(snapshot.error());
    {
      std::lock_guard lock(file.snapshot_slot->mutex);
      file.snapshot_slot->snapshot = *snapshot;
    }

    std::uint32_t transferred = 0;
    for (const DirSnapshotEntry& entry : (*snapshot)->entries) {
      if (marker && compare_names(entry.name, *marker) <= 0) continue;
      fs::WindowsFileInfo info;
      if (entry.name == ".") {
        info = *self_info;
      } else if (entry.name == "..") {
        info = *parent_info;
      } else {
        auto answer = co_await core.calls().readdir_entry(dir, entry.entry);
        if (std::holds_alternative<std::monostate>(answer)) continue;
        if (auto* status = std::get_if<NTSTATUS>(&answer)) co_return std::unexpected(*status);
        info = std::get<fs::WindowsFileInfo>(answer);
      }
      auto added = add_dir_info(entry.name, info, response.buffer(), response.length(), &transferred);
      if (!added && added.error() == fsp::STATUS_NAME_TOO_LONG) co_return std::unexpected(added.error());
      if (!added) {
        // A name that is no UTF-8 text has no UTF-16 form: it is left out and the rest goes on.
        QLOG(warn, kAsyncIoTarget, "ReadDirectory: entry left out, its name cannot be listed", base::log::kv("ino", dir),
             base::log::kv("name", entry.name), base::log::kv("status", added.error()));
        continue;
      }
      if (*added == AddDirInfo::full) co_return transferred;
    }
    fsp::FspFileSystemAddDirInfo(nullptr, response.buffer(), response.length(), &transferred);
    co_return transferred;
  }
};

}  // namespace

std::strong_ordering compare_names(std::string_view a, std::string_view b) noexcept {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x <=> y;
  }
  return a.size() <=> b.size();
}

std::expected<AddDirInfo, NTSTATUS> add_dir_info(std::string_view name, const fs::WindowsFileInfo& info, void* buffer,
                                                 std::uint32_t length, std::uint32_t* bytes_transferred) {
  auto wide = fsp::utf8_to_utf16(name);
  if (!wide) return std::unexpected(fsp::STATUS_OBJECT_NAME_INVALID);
  if (wide->size() > kMaxDirInfoNameUnits) return std::unexpected(fsp::STATUS_NAME_TOO_LONG);
  const std::size_t size = sizeof(fsp::FSP_FSCTL_DIR_INFO) + 2 * wide->size();
  std::vector<std::uint64_t> scratch((size + 7) / 8, 0);
  auto* record = reinterpret_cast<fsp::FSP_FSCTL_DIR_INFO*>(scratch.data());
  record->Size = static_cast<fsp::UINT16>(size);
  record->FileInfo.FileAttributes = info.file_attributes;
  record->FileInfo.ReparseTag = info.reparse_tag;
  record->FileInfo.AllocationSize = info.allocation_size;
  record->FileInfo.FileSize = info.file_size;
  record->FileInfo.CreationTime = info.creation_time;
  record->FileInfo.LastAccessTime = info.last_access_time;
  record->FileInfo.LastWriteTime = info.last_write_time;
  record->FileInfo.ChangeTime = info.change_time;
  record->FileInfo.IndexNumber = info.index_number;
  std::memcpy(reinterpret_cast<std::byte*>(record) + sizeof(fsp::FSP_FSCTL_DIR_INFO), wide->data(), 2 * wide->size());
  return fsp::FspFileSystemAddDirInfo(record, buffer, length, bytes_transferred) ? AddDirInfo::added : AddDirInfo::full;
}

NTSTATUS submit_async_read_directory(fsp::FSP_FILE_SYSTEM* file_system, void* file_context, const char16_t* marker,
                                     void* buffer, std::uint32_t length, std::uint32_t* bytes_transferred) {
  auto snapshot = snapshot_file_context(file_system, file_context);
  if (!snapshot) return snapshot.error();
  if (!snapshot->is_dir || buffer == nullptr || bytes_transferred == nullptr) return fsp::STATUS_INVALID_PARAMETER;
  *bytes_transferred = 0;
  std::optional<std::string> marker_text;
  if (marker != nullptr) {
    auto units = read_wide_name(marker);
    if (!units) return units.error();
    auto text = fsp::utf16_to_utf8(*units);
    if (!text) return fsp::STATUS_INVALID_PARAMETER;
    marker_text = std::move(*text);
  }
  auto response = capture_pending_response(file_system, buffer, length, std::move(snapshot->file_pending));
  if (!response) return response.error();
  WinFspFileSystem& core = *snapshot->core;
  return submit_pending(core, AsyncKind::readdir,
                        make_async_task(ReadDirWork{std::move(*response), std::move(*snapshot), std::move(marker_text),
                                                    base::log::current_thread_span()}));
}

}  // namespace qoz::app::surface
