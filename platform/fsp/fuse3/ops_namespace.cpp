// FuseOps' changes to the name space: create, mkdir, symlink, unlink, rmdir and rename. Each opens
// the named file through the callback table, asks for the change and closes it again, keeping the
// node table in step with the names. Kept apart from the per-handle file operations because none
// of it outlives the request.
#include "platform/fsp/fuse3/ops.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/log.hpp"
#include "platform/fsp/dir_info.hpp"
#include "platform/fsp/reparse.hpp"
#include "platform/fsp/security.hpp"
#include "platform/fsp/wide.hpp"
#include "platform/fsp/fuse3/ops_internal.hpp"

namespace qoz::platform::fsp::fuse3 {

using namespace ops_detail;

Result<FuseOps::Opened> FuseOps::create_path(const std::u16string& path, UINT32 create_options,
                                             UINT32 access, UINT32 mode, const Caller& caller) {
  if (api_->Create == nullptr) return std::unexpected(EOPNOTSUPP);
  DescriptorOwner descriptor;
  if (!nt_success(FspPosixMapPermissionsToSecurityDescriptor(caller.uid, caller.gid, mode,
                                                             &descriptor.sd))) {
    return std::unexpected(ENOMEM);
  }
  const auto length = GetSecurityDescriptorLength(descriptor.sd);
  std::u16string name = path;
  Opened opened;
  NTSTATUS status;
  {
    OperationScope scope(FspFsctlTransactCreateKind, 0,
                         std::span(static_cast<const std::byte*>(descriptor.sd), length),
                         create_options, access);
    status = api_->Create(fs_, name.data(), create_options, access, 0, descriptor.sd, 0,
                          &opened.context, &opened.info);
  }
  if (!nt_success(status)) return fail(status);
  return opened;
}

Result<Entry> FuseOps::entry_for(std::uint64_t parent, const std::u16string& name,
                                 PVOID context, const FSP_FSCTL_FILE_INFO& info) {
  auto id = security_of(context);
  if (!id) return std::unexpected(id.error());
  auto node = nodes_.remember(parent, name);
  if (!node) return std::unexpected(ESTALE);
  return Entry{*node, stat_from_file_info(info, id->uid, id->gid, id->mode, *node)};
}

Result<Entry> FuseOps::mkdir(std::uint64_t parent, std::string_view name, std::uint32_t mode,
                             const Caller& caller) {
  std::u16string wide;
  auto path = child_of(parent, name, &wide);
  if (!path) return std::unexpected(path.error());
  auto opened = create_path(*path, (FILE_CREATE << 24) | FILE_DIRECTORY_FILE,
                            kReadRights | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY,
                            S_IFDIR | (mode & 07777 & ~caller.umask), caller);
  if (!opened) return std::unexpected(opened.error());
  auto entry = entry_for(parent, wide, opened->context, opened->info);
  if (!entry) {
    close_opened(opened->context, *path, 0);
    return entry;
  }
  // The new folder's handle answers the kernel's next questions about it.
  keep_or_close(*opened, *path, entry->node);
  return entry;
}

Result<Entry> FuseOps::symlink(std::string_view target, std::uint64_t parent,
                               std::string_view name, const Caller& caller) {
  std::u16string wide;
  auto path = child_of(parent, name, &wide);
  if (!path) return std::unexpected(path.error());
  auto data = symlink_reparse_data(target);
  if (!data) return fail(data.error());
  if (api_->SetReparsePoint == nullptr) return std::unexpected(EOPNOTSUPP);
  // No data rights: the file made for the link is never written (and a file system may refuse a
  // read-write open), only turned into a link, which needs FILE_WRITE_ATTRIBUTES.
  auto opened = create_path(*path, (FILE_CREATE << 24) | FILE_NON_DIRECTORY_FILE,
                            kQueryRights | FILE_WRITE_ATTRIBUTES | DELETE, S_IFLNK | 0777, caller);
  if (!opened) return std::unexpected(opened.error());
  NTSTATUS status;
  {
    std::u16string name_copy = *path;
    OperationScope scope(FspFsctlTransactFileSystemControlKind, 0);
    status = api_->SetReparsePoint(fs_, opened->context, name_copy.data(), data->data(),
                                   data->size());
  }
  if (!nt_success(status)) {
    // The file made for the link goes again, if the file system allows its delete.
    NTSTATUS can_delete = STATUS_SUCCESS;
    if (api_->CanDelete != nullptr) {
      std::u16string name_copy = *path;
      OperationScope scope(FspFsctlTransactSetInformationKind, 0);
      can_delete = api_->CanDelete(fs_, opened->context, name_copy.data());
    }
    if (!nt_success(can_delete)) {
      QLOG(warn, kTarget, "the file made for a symbolic link stays: its delete was refused",
           base::log::kv("status", static_cast<std::uint32_t>(can_delete)));
    }
    close_opened(opened->context, *path, nt_success(can_delete) ? FspCleanupDelete : 0);
    return fail(status);
  }
  FSP_FSCTL_FILE_INFO info = opened->info;
  if (api_->GetFileInfo != nullptr) {
    OperationScope scope(FspFsctlTransactQueryInformationKind, 0);
    (void)api_->GetFileInfo(fs_, opened->context, &info);
  }
  auto entry = entry_for(parent, wide, opened->context, info);
  close_opened(opened->context, *path, 0);
  return entry;
}

Result<void> FuseOps::remove(std::uint64_t parent, std::string_view name, bool directory) {
  std::u16string wide;
  auto path = child_of(parent, name, &wide);
  if (!path) return std::unexpected(path.error());
  // A folder's kept handle goes before the folder does: the file system sees the remove as it
  // would without it.
  if (auto node = nodes_.find(parent, wide)) drop_folder_handles_within(*node);
  // Opened as either kind: a link that stands for a directory carries the directory attribute
  // and must still go with unlink, like any link.
  auto opened = open_path(*path, (FILE_OPEN << 24) | FILE_OPEN_REPARSE_POINT,
                          DELETE | kQueryRights);
  if (!opened) return std::unexpected(opened.error());
  if (!directory && is_directory(opened->info)) {
    close_opened(opened->context, *path, 0);
    return std::unexpected(EISDIR);
  }
  if (directory && !is_directory(opened->info)) {
    close_opened(opened->context, *path, 0);
    return std::unexpected(ENOTDIR);
  }
  if (api_->CanDelete != nullptr) {
    std::u16string name_copy = *path;
    NTSTATUS status;
    {
      OperationScope scope(FspFsctlTransactSetInformationKind, 0);
      status = api_->CanDelete(fs_, opened->context, name_copy.data());
    }
    if (!nt_success(status)) {
      close_opened(opened->context, *path, 0);
      return fail(status);
    }
  }
  // The delete happens at Cleanup; its status is the answer.
  NTSTATUS status = STATUS_SUCCESS;
  if (api_->Cleanup != nullptr) {
    std::u16string name_copy = *path;
    OperationScope scope(FspFsctlTransactCleanupKind, 0);
    status = api_->Cleanup(fs_, opened->context, name_copy.data(), FspCleanupDelete);
  } else {
    status = STATUS_NOT_SUPPORTED;
  }
  if (api_->Close != nullptr) {
    OperationScope scope(FspFsctlTransactCloseKind, 0);
    (void)api_->Close(fs_, opened->context);
  }
  if (!nt_success(status)) return fail(status);
  nodes_.detach(parent, wide);
  return {};
}

Result<void> FuseOps::unlink(std::uint64_t parent, std::string_view name) {
  return remove(parent, name, false);
}

Result<void> FuseOps::rmdir(std::uint64_t parent, std::string_view name) {
  return remove(parent, name, true);
}

Result<bool> FuseOps::directory_is_empty(const std::u16string& path) {
  auto fh = [&]() -> Result<std::uint64_t> {
    auto opened = open_path(path, (FILE_OPEN << 24) | FILE_DIRECTORY_FILE,
                            FILE_LIST_DIRECTORY | kQueryRights);
    if (!opened) return std::unexpected(opened.error());
    auto h = std::make_shared<Handle>();
    h->context = opened->context;
    h->directory = true;
    return add_handle(std::move(h));
  }();
  if (!fh) return std::unexpected(fh.error());
  // Listing is asynchronous; wait for the first chunk.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<std::vector<DirItem>>> got;
  std::uint64_t offset = 0;
  bool empty = true;
  int error = 0;
  for (;;) {
    got.reset();
    readdir(*fh, offset, [&](Result<std::vector<DirItem>> items) {
      std::lock_guard lock(mutex);
      got = std::move(items);
      cv.notify_all();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return got.has_value(); });
    if (!*got) {
      error = got->error();
      break;
    }
    if ((*got)->empty()) break;
    for (const DirItem& item : **got) {
      if (item.name != "." && item.name != "..") empty = false;
      offset = item.next;
    }
    if (!empty) break;
  }
  (void)release(*fh);
  if (error != 0) return std::unexpected(error);
  return empty;
}

Result<void> FuseOps::rename(std::uint64_t parent, std::string_view name,
                             std::uint64_t new_parent, std::string_view new_name,
                             unsigned flags) {
  if ((flags & (kRenameExchange | kRenameWhiteout)) != 0 ||
      (flags & ~(kRenameNoReplace | kRenameExchange | kRenameWhiteout)) != 0) {
    return std::unexpected(EINVAL);
  }
  if (api_->Rename == nullptr) return std::unexpected(EOPNOTSUPP);
  std::u16string wide;
  std::u16string new_wide;
  auto path = child_of(parent, name, &wide);
  if (!path) return std::unexpected(path.error());
  auto new_path = child_of(new_parent, new_name, &new_wide);
  if (!new_path) return std::unexpected(new_path.error());
  if (*path == *new_path) return {};
  // The kept handles of the folder that moves (and of what lies below it) and of a folder it
  // replaces go first.
  if (auto moved = nodes_.find(parent, wide)) drop_folder_handles_within(*moved);
  if (auto replaced = nodes_.find(new_parent, new_wide)) drop_folder_handles_within(*replaced);
  auto opened = open_path(*path, (FILE_OPEN << 24) | FILE_OPEN_REPARSE_POINT,
                          DELETE | kQueryRights);
  if (!opened) return std::unexpected(opened.error());
  struct Closer {
    FuseOps* self;
    PVOID context;
    const std::u16string& path;
    ~Closer() { self->close_opened(context, path, 0); }
  } closer{this, opened->context, *path};

  const bool source_dir = is_directory(opened->info);
  if (source_dir) {
    // Into its own subtree.
    if (auto moved = nodes_.find(parent, wide);
        moved && nodes_.is_within(new_parent, *moved)) {
      return std::unexpected(EINVAL);
    }
    if (new_path->size() > path->size() && new_path->starts_with(*path) &&
        (*new_path)[path->size()] == u'\\') {
      return std::unexpected(EINVAL);
    }
  }
  // What the new name holds now decides between replace and refusal.
  UINT32 target_attributes = 0;
  auto target = security_by_name(*new_path, &target_attributes);
  if (target) {
    if (flags & kRenameNoReplace) return std::unexpected(EEXIST);
    const bool target_dir = (target_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                            (target_attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (source_dir && !target_dir) return std::unexpected(ENOTDIR);
    if (!source_dir && target_dir) return std::unexpected(EISDIR);
    if (target_dir) {
      auto empty = directory_is_empty(*new_path);
      if (!empty) return std::unexpected(empty.error());
      if (!*empty) return std::unexpected(ENOTEMPTY);
      // A directory replaces an empty one: the empty one goes first.
      if (auto removed = remove(new_parent, new_name, true); !removed) {
        return std::unexpected(removed.error());
      }
    }
  } else if (target.error() != ENOENT) {
    return std::unexpected(target.error());
  }
  NTSTATUS status;
  {
    std::u16string from = *path;
    std::u16string to = *new_path;
    OperationScope scope(FspFsctlTransactSetInformationKind, 0);
    status = api_->Rename(fs_, opened->context, from.data(), to.data(),
                          (flags & kRenameNoReplace) ? 0 : 1);
  }
  if (!nt_success(status)) return fail(status);
  nodes_.move(parent, wide, new_parent, new_wide);
  return {};
}

}  // namespace qoz::platform::fsp::fuse3
