#include "app/surface/security_identity.hpp"

#include <cstring>
#include <optional>

#include "platform/fsp/posix_map.hpp"
#include "platform/fsp/security.hpp"

namespace qoz::app::surface {

namespace fsp = platform::fsp;

namespace {

constexpr std::uint32_t kReadRight = 0x1;
constexpr std::uint32_t kWriteRights = 0x2 | 0x4;
constexpr std::uint32_t kExecuteRight = 0x20;
constexpr std::uint32_t kReservedId = 0xFFFE;

std::uint32_t read_u32(const std::byte* p) {
  std::uint32_t value = 0;
  std::memcpy(&value, p, sizeof value);
  return value;
}

std::uint32_t triplet_from_mask(std::uint32_t mask) {
  std::uint32_t bits = 0;
  if ((mask & kReadRight) != 0) bits |= 4;
  if ((mask & kWriteRights) == kWriteRights) bits |= 2;
  if ((mask & kExecuteRight) != 0) bits |= 1;
  return bits;
}

NTSTATUS map_id_to_sid(std::uint32_t id, SidClass sid_class, std::optional<fsp::Sid>* sid) {
  return sid_class == SidClass::user ? fsp::FspPosixMapUidToSid(id, sid) : fsp::FspPosixMapGidToSid(id, sid);
}

// The id maps to a SID that maps back to the id.
NTSTATUS check_id_round_trip(std::uint32_t id, SidClass sid_class) {
  if (id == kNoId || id == kReservedId) return fsp::STATUS_INVALID_SID;
  std::optional<fsp::Sid> sid;
  if (NTSTATUS status = map_id_to_sid(id, sid_class, &sid); !fsp::nt_success(status)) return status;
  if (!sid) return fsp::STATUS_INVALID_SID;
  std::uint32_t back = 0;
  if (!fsp::nt_success(fsp::FspPosixMapSidToUid(sid->data(), &back)) || back != id) return fsp::STATUS_INVALID_SID;
  return fsp::STATUS_SUCCESS;
}

std::expected<std::uint32_t, NTSTATUS> owner_or_group_id(const void* descriptor, SidClass sid_class) {
  if (descriptor == nullptr || !fsp::IsValidSecurityDescriptor(descriptor)) {
    return std::unexpected(fsp::STATUS_INVALID_SECURITY_DESCR);
  }
  fsp::PSID sid = nullptr;
  bool defaulted = false;
  const bool ok = sid_class == SidClass::user ? fsp::GetSecurityDescriptorOwner(descriptor, &sid, &defaulted)
                                              : fsp::GetSecurityDescriptorGroup(descriptor, &sid, &defaulted);
  if (!ok) return std::unexpected(fsp::STATUS_INVALID_SECURITY_DESCR);
  return sid_to_id_checked(sid, sid_class);
}

}  // namespace

void SecurityDescriptorDeleter::operator()(void* descriptor) const noexcept {
  fsp::FspDeleteSecurityDescriptor(descriptor);
}

std::expected<std::uint32_t, NTSTATUS> sid_to_id_checked(const void* sid, SidClass sid_class) {
  if (sid == nullptr) return std::unexpected(fsp::STATUS_INVALID_SID);
  std::uint32_t id = 0;
  if (NTSTATUS status = fsp::FspPosixMapSidToUid(sid, &id); !fsp::nt_success(status)) return std::unexpected(status);
  if (id == kNoId || id == kReservedId) return std::unexpected(fsp::STATUS_INVALID_SID);
  std::optional<fsp::Sid> again;
  if (NTSTATUS status = map_id_to_sid(id, sid_class, &again); !fsp::nt_success(status)) return std::unexpected(status);
  if (!again) return std::unexpected(fsp::STATUS_INVALID_SID);
  std::uint32_t back = 0;
  if (NTSTATUS status = fsp::FspPosixMapSidToUid(again->data(), &back); !fsp::nt_success(status)) {
    return std::unexpected(status);
  }
  if (back != id || !fsp::EqualSid(sid, again->data())) return std::unexpected(fsp::STATUS_INVALID_SID);
  return id;
}

std::expected<OwnedSecurityDescriptor, NTSTATUS> posix_security_descriptor(const PosixIdentity& identity) {
  if (NTSTATUS status = check_id_round_trip(identity.uid, SidClass::user); !fsp::nt_success(status)) {
    return std::unexpected(status);
  }
  if (NTSTATUS status = check_id_round_trip(identity.gid, SidClass::group); !fsp::nt_success(status)) {
    return std::unexpected(status);
  }
  fsp::PSECURITY_DESCRIPTOR raw = nullptr;
  const NTSTATUS status = fsp::FspPosixMapPermissionsToSecurityDescriptor(identity.uid, identity.gid, identity.mode, &raw);
  OwnedSecurityDescriptor descriptor(raw);
  if (!fsp::nt_success(status)) return std::unexpected(status);
  if (!descriptor || !fsp::IsValidSecurityDescriptor(descriptor.get())) {
    return std::unexpected(fsp::STATUS_INVALID_SECURITY_DESCR);
  }
  auto entries = dacl_entries(descriptor.get());
  if (!entries) return std::unexpected(entries.error());
  auto bits = mode_from_dacl(*entries);
  if (!bits) return std::unexpected(bits.error());
  if (*bits != (identity.mode & 0777)) return std::unexpected(fsp::STATUS_NOT_SUPPORTED);
  return descriptor;
}

std::expected<DaclEntries, NTSTATUS> dacl_entries(const void* descriptor) {
  if (descriptor == nullptr || !fsp::IsValidSecurityDescriptor(descriptor)) {
    return std::unexpected(fsp::STATUS_INVALID_SECURITY_DESCR);
  }
  bool present = false;
  bool defaulted = false;
  fsp::PACL acl = nullptr;
  if (!fsp::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) || !present || acl == nullptr ||
      !fsp::IsValidAcl(acl)) {
    return std::unexpected(fsp::STATUS_NOT_SUPPORTED);
  }
  DaclEntries entries;
  const auto count = fsp::acl_entry_count(acl);
  for (fsp::ULONG index = 0; index < count; ++index) {
    void* ace = nullptr;
    if (!fsp::GetAce(acl, index, &ace) || ace == nullptr) return std::unexpected(fsp::STATUS_INVALID_SECURITY_DESCR);
    const auto* bytes = static_cast<const std::byte*>(ace);
    const auto size = static_cast<std::size_t>(std::to_integer<unsigned>(bytes[2]) |
                                               (std::to_integer<unsigned>(bytes[3]) << 8));
    if (size < 4) return std::unexpected(fsp::STATUS_NOT_SUPPORTED);
    const auto flags = std::to_integer<std::uint8_t>(bytes[1]);
    if ((flags & ~fsp::INHERITED_ACE) != 0) return std::unexpected(fsp::STATUS_NOT_SUPPORTED);
    std::vector<std::byte> copy(bytes, bytes + size);
    copy[1] = std::byte{0};
    entries.push_back(std::move(copy));
  }
  return entries;
}

DaclEntries allowed_entries(const DaclEntries& entries) {
  DaclEntries allowed;
  for (const auto& entry : entries) {
    if (std::to_integer<std::uint8_t>(entry[0]) == fsp::ACCESS_ALLOWED_ACE_TYPE) allowed.push_back(entry);
  }
  return allowed;
}

std::expected<std::uint32_t, NTSTATUS> mode_from_dacl(const DaclEntries& entries) {
  const DaclEntries allowed = allowed_entries(entries);
  if (allowed.size() != 3) return std::unexpected(fsp::STATUS_NOT_SUPPORTED);
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (allowed[i].size() < 8) return std::unexpected(fsp::STATUS_INVALID_SECURITY_DESCR);
    bits |= triplet_from_mask(read_u32(allowed[i].data() + 4)) << (3 * (2 - i));
  }
  return bits;
}

std::expected<PosixIdentity, NTSTATUS> identity_from_security_descriptor(const void* descriptor,
                                                                         std::uint32_t base_mode) {
  auto uid = owner_or_group_id(descriptor, SidClass::user);
  if (!uid) return std::unexpected(uid.error());
  auto gid = owner_or_group_id(descriptor, SidClass::group);
  if (!gid) return std::unexpected(gid.error());
  auto entries = dacl_entries(descriptor);
  if (!entries) return std::unexpected(entries.error());
  auto bits = mode_from_dacl(*entries);
  if (!bits) return std::unexpected(bits.error());
  // The special bits come from the descriptor only when it carries them (the POSIX side of the
  // platform marks them); a Windows descriptor leaves them as they were.
  const std::uint32_t special = fsp::special_mode_bits(descriptor).value_or(base_mode & 07000U);
  const PosixIdentity identity{*uid, *gid, (base_mode & ~07777U) | special | *bits};
  auto canonical = posix_security_descriptor(identity);
  if (!canonical) return std::unexpected(canonical.error());
  auto canonical_entries = dacl_entries(canonical->get());
  if (!canonical_entries) return std::unexpected(canonical_entries.error());
  if (*canonical_entries != *entries) return std::unexpected(fsp::STATUS_NOT_SUPPORTED);
  return identity;
}

std::expected<PosixIdentity, NTSTATUS> create_identity_from_request(
    const void* merged, const PosixIdentity& default_identity, const fsp::FSP_FSCTL_TRANSACT_REQ* request) {
  if (merged == nullptr || !fsp::IsValidSecurityDescriptor(merged)) {
    return std::unexpected(fsp::STATUS_INVALID_SECURITY_DESCR);
  }
  if (request == nullptr) return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
  auto owner_and_group = [&]() -> std::expected<PosixIdentity, NTSTATUS> {
    auto uid = owner_or_group_id(merged, SidClass::user);
    if (!uid) return std::unexpected(uid.error());
    auto gid = owner_or_group_id(merged, SidClass::group);
    if (!gid) return std::unexpected(gid.error());
    return PosixIdentity{*uid, *gid, default_identity.mode};
  };
  const auto explicit_buf = request->Req.Create.SecurityDescriptor;
  if (explicit_buf.Size == 0) return owner_and_group();
  const std::size_t end = std::size_t{explicit_buf.Offset} + explicit_buf.Size + fsp::FSP_FSCTL_TRANSACT_REQ_HEADER_SIZE;
  if (end > request->Size) return std::unexpected(fsp::STATUS_INVALID_SECURITY_DESCR);
  const auto* start = reinterpret_cast<const std::byte*>(request->Buffer) + explicit_buf.Offset;
  if (!fsp::is_valid_security_descriptor(std::span<const std::byte>(start, explicit_buf.Size))) {
    return std::unexpected(fsp::STATUS_INVALID_SECURITY_DESCR);
  }
  bool present = false;
  bool defaulted = false;
  fsp::PACL acl = nullptr;
  if (!fsp::GetSecurityDescriptorSacl(start, &present, &acl, &defaulted)) {
    return std::unexpected(fsp::STATUS_INVALID_SECURITY_DESCR);
  }
  if (present) return std::unexpected(fsp::STATUS_NOT_SUPPORTED);
  if (!fsp::GetSecurityDescriptorDacl(start, &present, &acl, &defaulted)) {
    return std::unexpected(fsp::STATUS_INVALID_SECURITY_DESCR);
  }
  if (!present) return owner_and_group();
  return identity_from_security_descriptor(merged, default_identity.mode);
}

std::expected<PosixIdentity, NTSTATUS> apply_set_security(const PosixIdentity& current,
                                                          std::uint32_t security_information,
                                                          const void* modification) {
  if (security_information == 0) return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
  if ((security_information & 0x7FFFFFF8U) != 0) return std::unexpected(fsp::STATUS_NOT_SUPPORTED);
  if (modification == nullptr || !fsp::IsValidSecurityDescriptor(modification)) {
    return std::unexpected(fsp::STATUS_INVALID_SECURITY_DESCR);
  }
  PosixIdentity next = current;
  if ((security_information & fsp::OWNER_SECURITY_INFORMATION) != 0) {
    auto uid = owner_or_group_id(modification, SidClass::user);
    if (!uid) return std::unexpected(uid.error());
    next.uid = *uid;
  }
  if ((security_information & fsp::GROUP_SECURITY_INFORMATION) != 0) {
    auto gid = owner_or_group_id(modification, SidClass::group);
    if (!gid) return std::unexpected(gid.error());
    next.gid = *gid;
  }
  if ((security_information & fsp::DACL_SECURITY_INFORMATION) == 0) return next;
  auto base = posix_security_descriptor(next);
  if (!base) return std::unexpected(base.error());
  fsp::PSECURITY_DESCRIPTOR raw = nullptr;
  const NTSTATUS status = fsp::FspSetSecurityDescriptor(base->get(), security_information,
                                                        const_cast<void*>(modification), &raw);
  OwnedSecurityDescriptor merged(raw);
  if (!fsp::nt_success(status)) return std::unexpected(status);
  if (!merged) return std::unexpected(fsp::STATUS_INVALID_SECURITY_DESCR);
  return identity_from_security_descriptor(merged.get(), current.mode);
}

NTSTATUS hand_over_descriptor(const void* descriptor, void* buffer, std::size_t* size) {
  const std::size_t length = fsp::GetSecurityDescriptorLength(descriptor);
  if (size == nullptr) return buffer != nullptr ? fsp::STATUS_INVALID_PARAMETER : fsp::STATUS_SUCCESS;
  const std::size_t capacity = *size;
  *size = length;
  if (buffer == nullptr) return fsp::STATUS_SUCCESS;
  if (capacity < length) return fsp::STATUS_BUFFER_OVERFLOW;
  std::memcpy(buffer, descriptor, length);
  return fsp::STATUS_SUCCESS;
}

}  // namespace qoz::app::surface
