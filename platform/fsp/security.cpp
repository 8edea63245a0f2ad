#include "platform/fsp/security.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/fsp/posix_map.hpp"

namespace qoz::platform::fsp {
namespace {

constexpr std::uint8_t kDescriptorRevision = 1;
constexpr std::uint8_t kAclRevision = 2;
constexpr std::uint8_t kAclRevisionDs = 4;

const std::uint8_t* bytes(const void* p) { return static_cast<const std::uint8_t*>(p); }

std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Checks an ACL whose bytes are known to lie in [acl, acl + limit) (limit 0: unbounded).
bool acl_ok(const std::uint8_t* acl, std::size_t limit) {
  if (limit != 0 && limit < kAclHeaderSize) return false;
  if (acl[0] != kAclRevision && acl[0] != kAclRevisionDs) return false;
  const std::size_t size = u16(acl + 2);
  if (size < kAclHeaderSize || (limit != 0 && size > limit)) return false;
  const std::size_t count = u16(acl + 4);
  std::size_t at = kAclHeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    if (at + 4 > size) return false;
    const std::size_t ace_size = u16(acl + at + 2);
    if (ace_size < 4 || at + ace_size > size) return false;
    // Entries of the known kinds carry a mask and a SID that must fit inside the entry.
    const std::uint8_t type = acl[at];
    if (type <= SYSTEM_AUDIT_ACE_TYPE) {
      if (ace_size < kAceHeaderSize + 8) return false;
      const std::uint8_t* sid = acl + at + kAceHeaderSize;
      const std::size_t sid_size = sid_length(sid);
      if (sid_size == 0 || kAceHeaderSize + sid_size > ace_size) return false;
    }
    at += ace_size;
  }
  return true;
}

// A part at `offset` of a descriptor; `limit` 0 means unbounded.
bool sid_part_ok(const std::uint8_t* d, std::uint32_t offset, std::size_t limit) {
  if (offset == 0) return true;
  if (offset < kSecurityDescriptorHeaderSize) return false;
  if (limit != 0 && offset + 8 > limit) return false;
  const std::size_t n = sid_length(d + offset);
  return n != 0 && (limit == 0 || offset + n <= limit);
}

bool acl_part_ok(const std::uint8_t* d, std::uint32_t offset, std::size_t limit) {
  if (offset == 0) return true;
  if (offset < kSecurityDescriptorHeaderSize) return false;
  if (limit != 0 && offset + kAclHeaderSize > limit) return false;
  return acl_ok(d + offset, limit == 0 ? 0 : limit - offset);
}

bool descriptor_ok(const std::uint8_t* d, std::size_t limit) {
  if (d == nullptr) return false;
  if (limit != 0 && limit < kSecurityDescriptorHeaderSize) return false;
  if (d[0] != kDescriptorRevision) return false;
  const std::uint16_t control = u16(d + 2);
  if ((control & SE_SELF_RELATIVE) == 0) return false;
  return sid_part_ok(d, u32(d + 4), limit) && sid_part_ok(d, u32(d + 8), limit) &&
         acl_part_ok(d, (control & SE_SACL_PRESENT) ? u32(d + 12) : 0, limit) &&
         acl_part_ok(d, (control & SE_DACL_PRESENT) ? u32(d + 16) : 0, limit);
}

// --- the POSIX map ---

constexpr UINT32 kReadRights = FILE_READ_DATA | FILE_READ_EA;
constexpr UINT32 kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA;
constexpr UINT32 kExecuteRights = FILE_EXECUTE;
constexpr UINT32 kBaseRights = FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
constexpr UINT32 kOwnerRights = FILE_WRITE_ATTRIBUTES | WRITE_DAC | WRITE_OWNER | DELETE;

UINT32 triplet_rights(UINT32 bits, bool directory) {
  UINT32 rights = 0;
  if (bits & 4) rights |= kReadRights;
  if (bits & 2) rights |= kWriteRights | (directory ? FILE_DELETE_CHILD : 0);
  if (bits & 1) rights |= kExecuteRights;
  return rights;
}

UINT32 triplet_from_rights(UINT32 rights) {
  UINT32 bits = 0;
  if (rights & FILE_READ_DATA) bits |= 4;
  if ((rights & (FILE_WRITE_DATA | FILE_APPEND_DATA)) == (FILE_WRITE_DATA | FILE_APPEND_DATA)) {
    bits |= 2;
  }
  if (rights & FILE_EXECUTE) bits |= 1;
  return bits;
}

Sid everyone_sid() {
  const std::array<std::uint32_t, 1> subs{0};
  return Sid::make(1, subs);
}

void append_ace(std::vector<std::uint8_t>& acl, std::uint8_t type, UINT32 mask, const Sid& sid) {
  const std::size_t size = kAceHeaderSize + sid.size();
  const std::size_t at = acl.size();
  acl.resize(at + size);
  acl[at] = type;
  acl[at + 1] = 0;
  put16(acl.data() + at + 2, static_cast<std::uint16_t>(size));
  put32(acl.data() + at + 4, mask);
  std::memcpy(acl.data() + at + kAceHeaderSize, sid.data(), sid.size());
}

void* copy_to_heap(const std::vector<std::uint8_t>& v) {
  void* p = std::malloc(v.size());
  if (p != nullptr) std::memcpy(p, v.data(), v.size());
  return p;
}

}  // namespace


bool IsValidAcl(const void* acl) noexcept { return acl != nullptr && acl_ok(bytes(acl), 0); }

bool IsValidSecurityDescriptor(const void* descriptor) noexcept {
  return descriptor_ok(bytes(descriptor), 0);
}

bool is_valid_security_descriptor(std::span<const std::byte> data) noexcept {
  if (data.empty()) return false;
  return descriptor_ok(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

ULONG GetSecurityDescriptorLength(const void* descriptor) noexcept {
  if (!IsValidSecurityDescriptor(descriptor)) return 0;
  const auto* d = bytes(descriptor);
  const std::uint16_t control = u16(d + 2);
  std::size_t end = kSecurityDescriptorHeaderSize;
  for (const std::uint32_t offset : {u32(d + 4), u32(d + 8)}) {
    if (offset != 0) end = std::max(end, offset + sid_length(d + offset));
  }
  const std::uint32_t sacl = (control & SE_SACL_PRESENT) ? u32(d + 12) : 0;
  const std::uint32_t dacl = (control & SE_DACL_PRESENT) ? u32(d + 16) : 0;
  for (const std::uint32_t offset : {sacl, dacl}) {
    if (offset != 0) end = std::max<std::size_t>(end, offset + u16(d + offset + 2));
  }
  return static_cast<ULONG>(end);
}

bool GetSecurityDescriptorOwner(const void* descriptor, PSID* owner, bool* defaulted) noexcept {
  if (owner == nullptr || !IsValidSecurityDescriptor(descriptor)) return false;
  const auto* d = bytes(descriptor);
  const std::uint32_t offset = u32(d + 4);
  *owner = offset == 0 ? nullptr : const_cast<std::uint8_t*>(d + offset);
  if (defaulted != nullptr) *defaulted = (u16(d + 2) & SE_OWNER_DEFAULTED) != 0;
  return true;
}

bool GetSecurityDescriptorGroup(const void* descriptor, PSID* group, bool* defaulted) noexcept {
  if (group == nullptr || !IsValidSecurityDescriptor(descriptor)) return false;
  const auto* d = bytes(descriptor);
  const std::uint32_t offset = u32(d + 8);
  *group = offset == 0 ? nullptr : const_cast<std::uint8_t*>(d + offset);
  if (defaulted != nullptr) *defaulted = (u16(d + 2) & SE_GROUP_DEFAULTED) != 0;
  return true;
}

bool GetSecurityDescriptorDacl(const void* descriptor, bool* present, PACL* dacl,
                               bool* defaulted) noexcept {
  if (present == nullptr || dacl == nullptr || !IsValidSecurityDescriptor(descriptor)) {
    return false;
  }
  const auto* d = bytes(descriptor);
  const std::uint16_t control = u16(d + 2);
  *present = (control & SE_DACL_PRESENT) != 0;
  const std::uint32_t offset = *present ? u32(d + 16) : 0;
  *dacl = offset == 0 ? nullptr : const_cast<std::uint8_t*>(d + offset);
  if (defaulted != nullptr) *defaulted = (control & SE_DACL_DEFAULTED) != 0;
  return true;
}

bool GetSecurityDescriptorSacl(const void* descriptor, bool* present, PACL* sacl,
                               bool* defaulted) noexcept {
  if (present == nullptr || sacl == nullptr || !IsValidSecurityDescriptor(descriptor)) {
    return false;
  }
  const auto* d = bytes(descriptor);
  const std::uint16_t control = u16(d + 2);
  *present = (control & SE_SACL_PRESENT) != 0;
  const std::uint32_t offset = *present ? u32(d + 12) : 0;
  *sacl = offset == 0 ? nullptr : const_cast<std::uint8_t*>(d + offset);
  if (defaulted != nullptr) *defaulted = (control & SE_SACL_DEFAULTED) != 0;
  return true;
}

UINT16 acl_entry_count(const void* acl) noexcept {
  return IsValidAcl(acl) ? u16(bytes(acl) + 4) : 0;
}

bool GetAce(const void* acl, ULONG index, void** ace) noexcept {
  if (ace == nullptr || !IsValidAcl(acl)) return false;
  const auto* a = bytes(acl);
  if (index >= u16(a + 4)) return false;
  std::size_t at = kAclHeaderSize;
  for (ULONG i = 0; i < index; ++i) at += u16(a + at + 2);
  *ace = const_cast<std::uint8_t*>(a + at);
  return true;
}

PSECURITY_DESCRIPTOR make_security_descriptor(const void* owner, const void* group,
                                              bool dacl_present, const void* dacl,
                                              bool sacl_present, const void* sacl,
                                              UINT16 extra_control,
                                              std::optional<UINT32> special_mode) {
  const std::size_t owner_size = owner != nullptr ? sid_length(owner) : 0;
  const std::size_t group_size = group != nullptr ? sid_length(group) : 0;
  if ((owner != nullptr && owner_size == 0) || (group != nullptr && group_size == 0)) {
    return nullptr;
  }
  if ((dacl != nullptr && !IsValidAcl(dacl)) || (sacl != nullptr && !IsValidAcl(sacl))) {
    return nullptr;
  }
  const std::size_t dacl_size = dacl != nullptr ? u16(bytes(dacl) + 2) : 0;
  const std::size_t sacl_size = sacl != nullptr ? u16(bytes(sacl) + 2) : 0;
  std::vector<std::uint8_t> out(kSecurityDescriptorHeaderSize);
  out[0] = kDescriptorRevision;
  UINT16 control = SE_SELF_RELATIVE | (extra_control & ~SE_RM_CONTROL_VALID);
  if (special_mode) {
    control |= SE_RM_CONTROL_VALID;
    out[1] = static_cast<std::uint8_t>((*special_mode >> 9) & 7);
  }
  if (dacl_present) control |= SE_DACL_PRESENT;
  if (sacl_present) control |= SE_SACL_PRESENT;
  put16(out.data() + 2, control);
  auto append = [&out](const void* part, std::size_t size, std::size_t field) {
    if (part == nullptr) return;
    const std::size_t at = out.size();
    out.resize(at + size);
    std::memcpy(out.data() + at, part, size);
    put32(out.data() + field, static_cast<std::uint32_t>(at));
  };
  append(owner, owner_size, 4);
  append(group, group_size, 8);
  append(sacl, sacl_size, 12);
  append(dacl, dacl_size, 16);
  return copy_to_heap(out);
}

NTSTATUS FspPosixMapPermissionsToSecurityDescriptor(UINT32 Uid, UINT32 Gid, UINT32 Mode,
                                                    PSECURITY_DESCRIPTOR* PSecurityDescriptor) {
  if (PSecurityDescriptor == nullptr) return STATUS_INVALID_PARAMETER;
  *PSecurityDescriptor = nullptr;
  const bool directory = (Mode & 0170000) == 0040000;
  const Sid owner = Sid::unix_user(Uid);
  const Sid group = Sid::unix_group(Gid);
  const Sid everyone = everyone_sid();
  const UINT32 owner_bits = (Mode >> 6) & 7;
  const UINT32 group_bits = (Mode >> 3) & 7;
  const UINT32 other_bits = Mode & 7;

  std::vector<std::uint8_t> acl(kAclHeaderSize);
  UINT16 count = 0;
  const UINT32 owner_deny = triplet_rights((group_bits | other_bits) & ~owner_bits, directory);
  if (owner_deny != 0) {
    append_ace(acl, ACCESS_DENIED_ACE_TYPE, owner_deny, owner);
    ++count;
  }
  append_ace(acl, ACCESS_ALLOWED_ACE_TYPE,
             triplet_rights(owner_bits, directory) | kBaseRights | kOwnerRights, owner);
  ++count;
  const UINT32 group_deny = triplet_rights(other_bits & ~group_bits, directory);
  if (group_deny != 0) {
    append_ace(acl, ACCESS_DENIED_ACE_TYPE, group_deny, group);
    ++count;
  }
  append_ace(acl, ACCESS_ALLOWED_ACE_TYPE, triplet_rights(group_bits, directory) | kBaseRights,
             group);
  ++count;
  append_ace(acl, ACCESS_ALLOWED_ACE_TYPE, triplet_rights(other_bits, directory) | kBaseRights,
             everyone);
  ++count;
  acl[0] = kAclRevision;
  put16(acl.data() + 2, static_cast<std::uint16_t>(acl.size()));
  put16(acl.data() + 4, count);

  *PSecurityDescriptor = make_security_descriptor(owner.data(), group.data(), true, acl.data(), false, nullptr, 0,
                                                  Mode & 07000);
  return *PSecurityDescriptor != nullptr ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

std::optional<UINT32> special_mode_bits(const void* descriptor) noexcept {
  if (!IsValidSecurityDescriptor(descriptor)) return std::nullopt;
  const auto* d = bytes(descriptor);
  if ((u16(d + 2) & SE_RM_CONTROL_VALID) == 0) return std::nullopt;
  return static_cast<UINT32>(d[1] & 7) << 9;
}

NTSTATUS FspPosixMapSecurityDescriptorToPermissions(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                    UINT32* PUid, UINT32* PGid, UINT32* PMode) {
  if (PUid == nullptr || PGid == nullptr || PMode == nullptr) return STATUS_INVALID_PARAMETER;
  if (!IsValidSecurityDescriptor(SecurityDescriptor)) return STATUS_INVALID_SECURITY_DESCR;
  PSID owner = nullptr;
  PSID group = nullptr;
  GetSecurityDescriptorOwner(SecurityDescriptor, &owner, nullptr);
  GetSecurityDescriptorGroup(SecurityDescriptor, &group, nullptr);
  if (owner == nullptr || group == nullptr) return STATUS_INVALID_SID;
  UINT32 uid = 0;
  UINT32 gid = 0;
  if (const NTSTATUS s = FspPosixMapSidToUid(owner, &uid); !nt_success(s)) return s;
  if (const NTSTATUS s = FspPosixMapSidToUid(group, &gid); !nt_success(s)) return s;

  bool present = false;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(SecurityDescriptor, &present, &dacl, nullptr);
  UINT32 mode = 0;
  if (!present || dacl == nullptr) {
    mode = 0777;
  } else {
    // Rights each class is granted: the first allow entry naming its SID, less what deny entries
    // before it take away.
    const Sid everyone = everyone_sid();
    const std::array<const void*, 3> sids{owner, group, everyone.data()};
    for (std::size_t cls = 0; cls < sids.size(); ++cls) {
      UINT32 denied = 0;
      UINT32 granted = 0;
      const UINT16 count = acl_entry_count(dacl);
      for (ULONG i = 0; i < count; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) break;
        const auto* a = bytes(ace);
        if (a[0] > ACCESS_DENIED_ACE_TYPE || (a[1] & 0x08) != 0) continue;  // inherit-only
        if (!EqualSid(a + kAceHeaderSize, sids[cls])) continue;
        if (a[0] == ACCESS_DENIED_ACE_TYPE) {
          denied |= u32(a + 4);
        } else {
          granted = u32(a + 4) & ~denied;
          break;
        }
      }
      mode |= triplet_from_rights(granted) << (3 * (2 - cls));
    }
  }
  *PUid = uid;
  *PGid = gid;
  *PMode = mode | special_mode_bits(SecurityDescriptor).value_or(0);
  return STATUS_SUCCESS;
}

NTSTATUS FspSetSecurityDescriptor(PSECURITY_DESCRIPTOR InputDescriptor,
                                  SECURITY_INFORMATION SecurityInformation,
                                  PSECURITY_DESCRIPTOR ModificationDescriptor,
                                  PSECURITY_DESCRIPTOR* PSecurityDescriptor) {
  if (PSecurityDescriptor == nullptr) return STATUS_INVALID_PARAMETER;
  *PSecurityDescriptor = nullptr;
  if (!IsValidSecurityDescriptor(InputDescriptor) ||
      !IsValidSecurityDescriptor(ModificationDescriptor)) {
    return STATUS_INVALID_SECURITY_DESCR;
  }
  auto pick = [&](SECURITY_INFORMATION bit) {
    return (SecurityInformation & bit) != 0 ? ModificationDescriptor : InputDescriptor;
  };
  PSID owner = nullptr;
  PSID group = nullptr;
  GetSecurityDescriptorOwner(pick(OWNER_SECURITY_INFORMATION), &owner, nullptr);
  GetSecurityDescriptorGroup(pick(GROUP_SECURITY_INFORMATION), &group, nullptr);
  bool dacl_present = false;
  PACL dacl = nullptr;
  const bool dacl_bit = (SecurityInformation &
                         (DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION)) != 0;
  GetSecurityDescriptorDacl(dacl_bit ? ModificationDescriptor : InputDescriptor, &dacl_present,
                            &dacl, nullptr);
  bool sacl_present = false;
  PACL sacl = nullptr;
  GetSecurityDescriptorSacl(pick(SACL_SECURITY_INFORMATION), &sacl_present, &sacl, nullptr);
  UINT16 extra = 0;
  if ((SecurityInformation & PROTECTED_DACL_SECURITY_INFORMATION) != 0) {
    extra |= SE_DACL_PROTECTED;
  } else if (!dacl_bit) {
    extra |= u16(bytes(InputDescriptor) + 2) & SE_DACL_PROTECTED;
  }
  *PSecurityDescriptor = make_security_descriptor(
      owner, group, dacl_present, dacl, sacl_present, sacl, extra,
      special_mode_bits(dacl_bit ? ModificationDescriptor : InputDescriptor));
  return *PSecurityDescriptor != nullptr ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

void FspDeleteSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, NTSTATUS (*)()) {
  std::free(SecurityDescriptor);
}

}  // namespace qoz::platform::fsp
