#include "app/surface/status_map.hpp"

#include <array>

namespace qoz::app::surface {

namespace fsp = platform::fsp;

namespace {

constexpr std::int32_t kLargestMapped = 130;

constexpr std::array<NTSTATUS, kLargestMapped + 1> make_table() {
  std::array<NTSTATUS, kLargestMapped + 1> table{};
  for (auto& slot : table) slot = fsp::STATUS_UNEXPECTED_IO_ERROR;
  table[fs::err::eperm] = fsp::STATUS_ACCESS_DENIED;
  table[fs::err::enoent] = fsp::STATUS_OBJECT_NAME_NOT_FOUND;
  table[fs::err::eintr] = fsp::STATUS_CANCELLED;
  table[fs::err::e2big] = fsp::STATUS_EA_TOO_LARGE;
  table[fs::err::ebadf] = fsp::STATUS_INVALID_HANDLE;
  table[fs::err::enomem] = fsp::STATUS_NO_MEMORY;
  table[fs::err::eacces] = fsp::STATUS_ACCESS_DENIED;
  table[fs::err::ebusy] = fsp::STATUS_SHARING_VIOLATION;
  table[fs::err::eexist] = fsp::STATUS_OBJECT_NAME_COLLISION;
  table[fs::err::enotdir] = fsp::STATUS_NOT_A_DIRECTORY;
  table[fs::err::eisdir] = fsp::STATUS_FILE_IS_A_DIRECTORY;
  table[fs::err::einval] = fsp::STATUS_INVALID_PARAMETER;
  table[fs::err::emfile] = fsp::STATUS_TOO_MANY_OPENED_FILES;
  table[fs::err::enospc] = fsp::STATUS_DISK_FULL;
  table[fs::err::erofs] = fsp::STATUS_MEDIA_WRITE_PROTECTED;
  table[fs::err::enametoolong] = fsp::STATUS_NAME_TOO_LONG;
  table[fs::err::enosys] = fsp::STATUS_NOT_SUPPORTED;
  table[fs::err::enotempty] = fsp::STATUS_DIRECTORY_NOT_EMPTY;
  table[fs::err::estale] = fsp::STATUS_FILE_INVALID;
  table[fs::err::eopnotsupp] = fsp::STATUS_NOT_SUPPORTED;
  return table;
}

constexpr auto kTable = make_table();

}  // namespace

NTSTATUS status_from_errno(std::int32_t number) noexcept {
  if (number < 1 || number > kLargestMapped) return fsp::STATUS_UNEXPECTED_IO_ERROR;
  return kTable[static_cast<std::size_t>(number)];
}

NTSTATUS errno_to_ntstatus(const fs::FsError& error) noexcept {
  if (!error.is_errno()) return fsp::STATUS_UNEXPECTED_IO_ERROR;
  return status_from_errno(error.number());
}

NTSTATUS status_from_fs_error(fs::FsError error) noexcept { return errno_to_ntstatus(error); }

NTSTATUS directory_check_status(DirectoryCheckKind kind) noexcept {
  switch (kind) {
    case DirectoryCheckKind::gone: return status_from_errno(fs::err::estale);
    case DirectoryCheckKind::not_directory: return status_from_errno(fs::err::enotdir);
    case DirectoryCheckKind::deleted: return status_from_errno(fs::err::enoent);
  }
  return fsp::STATUS_UNEXPECTED_IO_ERROR;
}

NTSTATUS directory_check_status(fs::InodeError error) noexcept {
  switch (error) {
    case fs::InodeError::Stale: return directory_check_status(DirectoryCheckKind::gone);
    case fs::InodeError::NotDirectory: return directory_check_status(DirectoryCheckKind::not_directory);
    case fs::InodeError::NotFound: return directory_check_status(DirectoryCheckKind::deleted);
    default: return status_from_errno(fs::inode_error_errno(error));
  }
}

}  // namespace qoz::app::surface
