// The bridge between a file's POSIX identity (owner uid, group gid, mode) and the security
// descriptors Windows requests carry.
//
// Files have no access-control lists of their own. GetSecurity hands out the canonical descriptor
// of the identity (platform/fsp/security.hpp builds it); Create and SetSecurity accept only a
// descriptor whose DACL is, entry for entry, the canonical DACL of the resulting identity, so an
// access list the volume cannot keep is refused rather than kept approximately. Owner and group
// SIDs must map to an id and back to the very same SID (users S-1-22-1-N, groups S-1-22-2-N). The
// special mode bits (0o7000) travel in a descriptor only where it marks them (the platform's POSIX
// side does); a descriptor without the mark leaves them as they are.
//
// Stateless; every descriptor obtained is released on every path (OwnedSecurityDescriptor).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "platform/fsp/fsctl.hpp"

namespace qoz::app::surface {

using platform::fsp::NTSTATUS;

inline constexpr std::uint32_t kNoId = 0xFFFFFFFF;

struct PosixIdentity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;  // type and permission bits, for example 0o100644
  friend bool operator==(const PosixIdentity&, const PosixIdentity&) = default;
};

struct SecurityDescriptorDeleter {
  void operator()(void* descriptor) const noexcept;
};
using OwnedSecurityDescriptor = std::unique_ptr<void, SecurityDescriptorDeleter>;

// The whole bytes of each DACL entry, flags byte cleared.
using DaclEntries = std::vector<std::vector<std::byte>>;

enum class SidClass : std::uint8_t { user, group };

// The id of an owner (user) or group SID that maps back to the same SID; STATUS_INVALID_SID else.
std::expected<std::uint32_t, NTSTATUS> sid_to_id_checked(const void* sid, SidClass sid_class);
std::expected<OwnedSecurityDescriptor, NTSTATUS> posix_security_descriptor(const PosixIdentity& identity);
std::expected<DaclEntries, NTSTATUS> dacl_entries(const void* descriptor);
DaclEntries allowed_entries(const DaclEntries& entries);
// The nine permission bits of exactly three allow entries (owner, group, others).
std::expected<std::uint32_t, NTSTATUS> mode_from_dacl(const DaclEntries& entries);
std::expected<PosixIdentity, NTSTATUS> identity_from_security_descriptor(const void* descriptor,
                                                                         std::uint32_t base_mode);
// The identity of a file being created. `merged` is the descriptor the host built for the new
// file; `request` the Create request, whose variable area carries the caller's own descriptor
// (none: owner and group of `merged`, the default mode).
std::expected<PosixIdentity, NTSTATUS> create_identity_from_request(
    const void* merged, const PosixIdentity& default_identity,
    const platform::fsp::FSP_FSCTL_TRANSACT_REQ* request);
std::expected<PosixIdentity, NTSTATUS> apply_set_security(const PosixIdentity& current,
                                                          std::uint32_t security_information,
                                                          const void* modification);

// Hands a descriptor to the caller's buffer: size written back; STATUS_BUFFER_OVERFLOW for a short
// buffer; STATUS_INVALID_PARAMETER for a buffer without a size pointer.
NTSTATUS hand_over_descriptor(const void* descriptor, void* buffer, std::size_t* size);

}  // namespace qoz::app::surface
