#include "app/surface/file_entries.hpp"

#include <limits>
#include <shared_mutex>

#include "app/surface/entry_points.hpp"
#include "app/surface/file_info.hpp"
#include "app/surface/path_resolution.hpp"
#include "app/surface/status_map.hpp"
#include "app/surface/windows_path.hpp"
#include "core/dispatcher/access_checks.hpp"
#include "core/dir/core_dir.hpp"
#include "core/open/core_handles.hpp"
#include "core/rename/core_unlink.hpp"
#include "core/attrs/core_win_attributes.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/attrs/windows_meta.hpp"

namespace qoz::app::surface {

namespace fsp = platform::fsp;

namespace {

constexpr std::uint32_t kDirectoryAttribute = 0x10;
constexpr std::uint32_t kReadOnlyAttribute = 0x1;

// Windows requests reach the core with their access already checked by the host against the
// file's security descriptor (the rights granted at open); the core's own permission checks are
// not repeated for them.
fs::CallerIdentity windows_caller(WinFspFileSystem&) {
  return fs::CallerIdentity{0, 0, WinFspFileSystem::next_request_id()};
}

std::expected<std::uint64_t, NTSTATUS> open_lazy_handle(WinFspFileSystem& core, std::uint64_t ino,
                                                        std::int32_t access_word) {
  auto slot = fs::admit_open_handle(core.dispatcher());
  if (!slot) return std::unexpected(status_from_errno(slot.error()));
  return register_lazy_handle(core, ino, std::move(*slot), access_word);
}

std::expected<OpenResult, NTSTATUS> open_resolved(WinFspFileSystem& core, std::u16string_view path, bool read,
                                                  bool write, bool append, DirectoryOption option, bool io_queue) {
  auto resolved = resolve_path(core, path);
  if (!resolved) return std::unexpected(resolved.error());
  auto info = file_info_of(core, *resolved);
  if (!info) return std::unexpected(info.error());
  const bool is_dir = (info->file_attributes & kDirectoryAttribute) != 0;
  if (io_queue == is_dir) return std::unexpected(fsp::STATUS_FILE_INVALID);  // changed since the lookup
  if (option == DirectoryOption::must_be_file && is_dir) return std::unexpected(fsp::STATUS_FILE_IS_A_DIRECTORY);
  if (option == DirectoryOption::must_be_directory && !is_dir) return std::unexpected(fsp::STATUS_NOT_A_DIRECTORY);
  if (write) {
    if (core.read_only()) return std::unexpected(fsp::STATUS_MEDIA_WRITE_PROTECTED);
    if ((info->file_attributes & (kReadOnlyAttribute | kDirectoryAttribute)) == kReadOnlyAttribute) {
      return std::unexpected(fsp::STATUS_ACCESS_DENIED);
    }
  }
  const std::int32_t mode = write && read ? kOpenReadWrite : write ? kOpenWriteOnly : 0;
  const std::int32_t flags = mode | (append ? kOpenAppend : 0);
  const std::uint64_t ino = resolved->ino;
  std::expected<std::uint64_t, NTSTATUS> fh;
  // A file handle that may neither read nor write data (one opened to query or change attributes,
  // to rename or to delete) is registered lazily, as a link's is, with no data stream. A handle
  // with a stream counts as an open file: when this very handle deletes its name at Cleanup, the
  // unlink would first copy the whole object to a hidden key for a handle that can never read it,
  // and a delete of a file nobody else has open would fail whenever that copy fails. A data
  // operation on the handle opens it then (the lazy transfer). Folders always get a full handle,
  // which lists the folder again once its listing is stale.
  const bool link = resolved->inode->kind() == fs::kind::symlink;
  if (link || (!read && !write && !is_dir)) {
    const auto& d = core.dispatcher();
    if (d.handle_table->limit() != 0 && d.handle_table->open_count() >= d.handle_table->limit()) {
      return std::unexpected(fsp::STATUS_TOO_MANY_OPENED_FILES);
    }
    if (link) {
      auto current = fill_file_info_for_inode(core, ino);
      if (!current) return std::unexpected(current.error());
      info = *current;
    }
    fh = open_lazy_handle(core, ino, flags);
  } else if (is_dir) {
    auto opened = core.calls().open_dir(ino);
    fh = opened ? std::expected<std::uint64_t, NTSTATUS>(*opened) : std::unexpected(errno_to_ntstatus(opened.error()));
  } else {
    auto opened = core.calls().open_file(ino, flags, mode != kOpenWriteOnly, write);
    fh = opened ? std::expected<std::uint64_t, NTSTATUS>(*opened) : std::unexpected(errno_to_ntstatus(opened.error()));
  }
  if (!fh) return std::unexpected(fh.error());
  const bool dir_flag = (info->file_attributes & kDirectoryAttribute) != 0;
  core.open_handles().insert(*fh, ino, dir_flag);
  return OpenResult{ino, *fh, *info, dir_flag};
}

// Whether a file time can stand as a point in time (a signed count of 100 ns intervals).
bool representable_time(std::uint64_t filetime) {
  return filetime <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

std::expected<std::uint64_t, NTSTATUS> register_lazy_handle(WinFspFileSystem& core, std::uint64_t ino,
                                                            fs::HandleSlotReservation slot, std::int32_t access_word) {
  const auto& d = core.dispatcher();
  if (!d.inode_table->try_open_pin(ino)) return std::unexpected(fsp::STATUS_OBJECT_NAME_NOT_FOUND);
  auto record = std::make_shared<fs::HandleRecord>();
  record->resource.kind = fs::HandleKind::Directory;
  record->resource.directory_form = 1;
  record->ino = ino;
  record->open_flags = access_word;
  return fs::insert_handle(std::move(slot), std::move(record));
}

std::expected<fs::WindowsFileInfo, NTSTATUS> file_info_of(WinFspFileSystem& core, const ResolvedInode& resolved) {
  if (!resolved.inode) return std::unexpected(fsp::STATUS_OBJECT_NAME_NOT_FOUND);
  auto info = fs::windows_file_info(resolved.ino, *resolved.inode, resolved.attr, core.read_only());
  if (!info) return std::unexpected(fsp::STATUS_NOT_SUPPORTED);
  return *info;
}

std::expected<fs::WindowsFileInfo, NTSTATUS> win_get_file_info(WinFspFileSystem& core, std::uint64_t ino) {
  using Result = std::expected<fs::WindowsFileInfo, NTSTATUS>;
  return run_scheduled<fs::WindowsFileInfo>(core, fs::FsOp::GetAttr, [&]() -> Result {
    auto reply = core.calls().getattr(ino);
    if (!reply) return std::unexpected(errno_to_ntstatus(reply.error()));
    return file_info_of(core, *reply);
  });
}

std::expected<fs::WindowsFileInfo, NTSTATUS> win_parent_file_info(WinFspFileSystem& core, std::uint64_t ino) {
  using Result = std::expected<fs::WindowsFileInfo, NTSTATUS>;
  return run_scheduled<fs::WindowsFileInfo>(core, fs::FsOp::GetAttr, [&]() -> Result {
    auto inode = core.dispatcher().inode_table->find_inode(ino);
    if (!inode) return std::unexpected(fsp::STATUS_OBJECT_NAME_NOT_FOUND);
    return win_get_file_info(core, inode->parent_ino());
  });
}

std::expected<fs::WindowsFileInfo, NTSTATUS> win_file_info_by_path(WinFspFileSystem& core, std::u16string_view path) {
  using Result = std::expected<fs::WindowsFileInfo, NTSTATUS>;
  return run_scheduled<fs::WindowsFileInfo>(core, fs::FsOp::Lookup, [&]() -> Result {
    auto resolved = resolve_path(core, path);
    if (!resolved) return std::unexpected(resolved.error());
    return file_info_of(core, *resolved);
  });
}

std::expected<PosixIdentity, NTSTATUS> inode_posix_identity(WinFspFileSystem& core, const fs::Inode& inode) {
  auto identity = fs::inode_posix_identity(core.dispatcher(), inode);
  if (!identity) return std::unexpected(identity.error());
  return PosixIdentity{identity->uid, identity->gid, identity->mode};
}

std::expected<std::pair<fs::WindowsFileInfo, PosixIdentity>, NTSTATUS> get_security_by_name_entry(
    WinFspFileSystem& core, std::u16string_view path) {
  using Answer = std::pair<fs::WindowsFileInfo, PosixIdentity>;
  return run_scheduled<Answer>(core, fs::FsOp::Lookup, [&]() -> std::expected<Answer, NTSTATUS> {
    auto resolved = resolve_path(core, path);
    if (!resolved) return std::unexpected(resolved.error());
    auto info = file_info_of(core, *resolved);
    if (!info) return std::unexpected(info.error());
    auto identity = inode_posix_identity(core, *resolved->inode);
    if (!identity) return std::unexpected(identity.error());
    return Answer{*info, *identity};
  });
}

std::expected<PosixIdentity, NTSTATUS> get_security_entry(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh) {
  return run_scheduled<PosixIdentity>(core, fs::FsOp::GetAttr, [&]() -> std::expected<PosixIdentity, NTSTATUS> {
    if (!core.dispatcher().handle_table->handle_belongs_to(fh, ino)) return std::unexpected(fsp::STATUS_INVALID_HANDLE);
    if (auto info = win_get_file_info(core, ino); !info) return std::unexpected(info.error());
    auto inode = core.dispatcher().inode_table->find_inode(ino);
    if (!inode) return std::unexpected(fsp::STATUS_OBJECT_NAME_NOT_FOUND);
    return inode_posix_identity(core, *inode);
  });
}

std::expected<OpenResult, NTSTATUS> win_open(WinFspFileSystem& core, std::u16string_view path, bool read, bool write,
                                             bool append, DirectoryOption option) {
  // The first request resolves the target to choose the queue of the second, which resolves the
  // path again and opens what it finds there.
  auto target = run_scheduled<fs::WindowsFileInfo>(core, fs::FsOp::Lookup,
                                                   [&]() -> std::expected<fs::WindowsFileInfo, NTSTATUS> {
                                                     auto resolved = resolve_path(core, path);
                                                     if (!resolved) return std::unexpected(resolved.error());
                                                     return file_info_of(core, *resolved);
                                                   });
  if (!target) return std::unexpected(target.error());
  const bool is_dir = (target->file_attributes & kDirectoryAttribute) != 0;
  const fs::FsOp op = is_dir ? fs::FsOp::Open : fs::FsOp::Reserved17;
  return run_scheduled<OpenResult>(core, op, [&]() -> std::expected<OpenResult, NTSTATUS> {
    auto opened = open_resolved(core, path, read, write, append, option, !is_dir);
    // The target may have changed between the lookup and the open: resolve it once more.
    if (!opened && opened.error() == fsp::STATUS_FILE_INVALID) {
      return open_resolved(core, path, read, write, append, option, !is_dir);
    }
    return opened;
  });
}

NTSTATUS win_close(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh, bool is_dir) {
  const auto& d = core.dispatcher();
  auto inode = d.inode_table->find_inode(ino);
  const bool link = inode && inode->kind() == fs::kind::symlink;
  if (!is_dir || link) return win_close_file(core, ino, fh);
  // A directory handle: releasedir, whose outcome is not reported.
  auto result = run_scheduled<NTSTATUS>(core, fs::FsOp::Close, [&]() -> std::expected<NTSTATUS, NTSTATUS> {
    core.open_handles().remove(fh);
    core.calls().release_dir(ino, fh);
    return fsp::STATUS_SUCCESS;
  });
  return status_or_success(result);
}

std::expected<fs::WindowsFileInfo, NTSTATUS> win_set_basic_info(WinFspFileSystem& core, std::uint64_t ino,
                                                                std::uint64_t fh, const BasicInfoChange& change) {
  using Result = std::expected<fs::WindowsFileInfo, NTSTATUS>;
  return run_scheduled<fs::WindowsFileInfo>(core, fs::FsOp::SetBasicInfo, [&]() -> Result {
    const auto& handles = *core.dispatcher().handle_table;
    if (change.empty()) {
      if (!handles.handle_belongs_to(fh, ino)) return std::unexpected(fsp::STATUS_INVALID_HANDLE);
      return fill_file_info_for_inode(core, ino);
    }
    if (core.read_only()) return std::unexpected(fsp::STATUS_MEDIA_WRITE_PROTECTED);
    auto handle = handles.lookup_handle(fh);
    if (!handle) return std::unexpected(fsp::STATUS_INVALID_HANDLE);
    if (handle->ino != ino) return std::unexpected(fsp::STATUS_ACCESS_DENIED);
    if (change.attributes && (*change.attributes & ~fs::kCreatableWinAttributes) != 0) {
      return std::unexpected(fsp::STATUS_NOT_SUPPORTED);
    }
    for (const auto& time : {change.creation_time, change.last_access_time, change.last_write_time, change.change_time}) {
      if (time && !representable_time(*time)) return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
    }
    auto gate = core.gates().gate(ino);
    auto permit = hold_gate_blocking(gate);
    if (!permit) return std::unexpected(fsp::STATUS_CANCELLED);
    return core.calls().apply_basic_info(ino, change);
  });
}

NTSTATUS win_can_delete(WinFspFileSystem& core, std::uint64_t ino, bool is_dir) {
  auto result = run_scheduled<NTSTATUS>(core, fs::FsOp::CanDelete, [&]() -> std::expected<NTSTATUS, NTSTATUS> {
    const auto& d = core.dispatcher();
    if (core.read_only()) return fsp::STATUS_MEDIA_WRITE_PROTECTED;
    if (!core.allow_delete()) return fsp::STATUS_ACCESS_DENIED;
    if (ino == fs::kRootIno) return fsp::STATUS_ACCESS_DENIED;
    auto info = win_get_file_info(core, ino);
    if (!info) return info.error();
    if ((info->file_attributes & kReadOnlyAttribute) != 0) return fsp::STATUS_ACCESS_DENIED;
    if (!is_dir) return fsp::STATUS_SUCCESS;
    if (auto inode = d.inode_table->find_inode(ino); inode && inode->kind() == fs::kind::symlink) {
      return fsp::STATUS_SUCCESS;
    }
    const auto runtime = d.bridge->runtime();
    auto guard = fs::block_on_namespace_read(*d.locks, &runtime, ino);
    if (!guard) return errno_to_ntstatus(guard.error());
    for (const auto& child : d.inode_table->dir_child_entries(ino)) {
      if (!child.unlinked) return fsp::STATUS_DIRECTORY_NOT_EMPTY;
    }
    if (auto empty = fs::check_dir_empty(d, ino); !empty) return status_from_fs_error(std::move(empty).error());
    return fsp::STATUS_SUCCESS;
  });
  return status_or_success(result);
}

NTSTATUS win_cleanup_delete(WinFspFileSystem& core, std::u16string_view path, std::uint64_t ino, bool is_dir) {
  auto result = run_scheduled<NTSTATUS>(core, fs::FsOp::Cleanup, [&]() -> std::expected<NTSTATUS, NTSTATUS> {
    const auto& d = core.dispatcher();
    auto parent = resolve_parent_and_name(core, path);
    if (!parent) return parent.error();
    const std::uint64_t parent_ino = parent->first.ino;
    std::string name = std::move(parent->second);
    const fs::EntryOpHooks hooks;
    auto inode = d.inode_table->find_inode(ino);
    const bool directory = is_dir && inode && inode->is_dir();
    auto removed = directory ? fs::rmdir_entry(d, hooks, windows_caller(core), parent_ino, std::move(name), ino)
                             : fs::unlink_entry(d, hooks, windows_caller(core), parent_ino, std::move(name), ino);
    if (!removed) return status_from_fs_error(std::move(removed).error());
    return fsp::STATUS_SUCCESS;
  });
  return status_or_success(result);
}

}  // namespace qoz::app::surface
