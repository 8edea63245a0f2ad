// NTSTATUS → Linux error number, at the boundary to the kernel. Never ENOSYS: after an ENOSYS
// the kernel stops sending that operation for the rest of the mount.
#pragma once

#include "platform/fsp/ntstatus.hpp"

namespace qoz::platform::fsp {

// Which operation the status answers, where the same status reads differently.
enum class ErrnoContext {
  general,
  // chmod and chown: a refused change of owner or permissions is EPERM, as POSIX has it.
  change_owner_or_mode,
};

// 0 for a success status; a positive Linux error number otherwise (EIO for anything unknown).
int ntstatus_to_errno(NTSTATUS status, ErrnoContext context = ErrnoContext::general) noexcept;

}  // namespace qoz::platform::fsp
