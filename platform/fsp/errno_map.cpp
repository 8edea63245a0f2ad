#include "platform/fsp/errno_map.hpp"

#include <cerrno>

namespace qoz::platform::fsp {

int ntstatus_to_errno(NTSTATUS status, ErrnoContext context) noexcept {
  if (nt_success(status)) return 0;
  switch (status) {
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_OBJECT_PATH_NOT_FOUND:
    case STATUS_DELETE_PENDING:
      return ENOENT;
    case STATUS_OBJECT_NAME_COLLISION:
      return EEXIST;
    case STATUS_ACCESS_DENIED:
    case STATUS_CANNOT_DELETE:
      return context == ErrnoContext::change_owner_or_mode ? EPERM : EACCES;
    case STATUS_NOT_A_DIRECTORY:
      return ENOTDIR;
    case STATUS_FILE_IS_A_DIRECTORY:
      return EISDIR;
    case STATUS_DIRECTORY_NOT_EMPTY:
      return ENOTEMPTY;
    case STATUS_NAME_TOO_LONG:
      return ENAMETOOLONG;
    case STATUS_MEDIA_WRITE_PROTECTED:
      return EROFS;
    case STATUS_DISK_FULL:
      return ENOSPC;
    case STATUS_NO_MEMORY:
    case STATUS_INSUFFICIENT_RESOURCES:
      return ENOMEM;
    case STATUS_TOO_MANY_OPENED_FILES:
      return ENFILE;
    case STATUS_SHARING_VIOLATION:
      return EBUSY;
    case STATUS_INVALID_HANDLE:
      return EBADF;
    case STATUS_FILE_INVALID:
      return ESTALE;
    case STATUS_EA_TOO_LARGE:
      return E2BIG;
    case STATUS_NOT_SUPPORTED:
    case STATUS_NOT_IMPLEMENTED:
    case STATUS_INVALID_DEVICE_REQUEST:
      return EOPNOTSUPP;
    case STATUS_INVALID_PARAMETER:
    case STATUS_OBJECT_NAME_INVALID:
    case STATUS_NOT_A_REPARSE_POINT:
    case STATUS_INVALID_SID:
      return EINVAL;
    case STATUS_CANCELLED:
      return EINTR;
    case STATUS_REPARSE_POINT_NOT_RESOLVED:
      return ELOOP;
    default:
      return EIO;
  }
}

}  // namespace qoz::platform::fsp
