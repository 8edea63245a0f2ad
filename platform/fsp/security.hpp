// Self-relative security descriptors, access-control lists and entries, as the public Windows
// formats lay them out (little-endian), and the map between a POSIX identity (uid, gid, mode) and
// such a descriptor.
//
// Layouts
//   descriptor: revision u8 (1), reserved u8, control u16 (SE_SELF_RELATIVE always set), then
//     the byte offsets (u32, from the descriptor's start, 0 for none) of owner SID, group SID,
//     SACL and DACL; the parts follow the 20-byte header.
//   ACL: revision u8 (2), reserved u8, size u16 (whole ACL), entry count u16, reserved u16, then
//     the entries.
//   entry: type u8 (0 allowed, 1 denied, 2 audit), flags u8, size u16, access mask u32, SID.
//
// The canonical descriptor of (uid, gid, mode): owner S-1-22-1-uid, group S-1-22-2-gid, and a
// DACL of exactly three allow entries, in order owner, group, Everyone (S-1-1-0), each with the
// rights of its permission triplet (r: FILE_READ_DATA | FILE_READ_EA; w: FILE_WRITE_DATA |
// FILE_APPEND_DATA | FILE_WRITE_EA, with FILE_DELETE_CHILD for a directory; x: FILE_EXECUTE;
// always FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE; the owner also FILE_WRITE_ATTRIBUTES,
// WRITE_DAC, WRITE_OWNER and DELETE). Where a later class holds a permission that an earlier
// class lacks, a deny entry for the earlier class's SID precedes its allow entry, so that the
// descriptor grants what POSIX grants. The set-user-id, set-group-id and sticky bits (0o7000) ride
// in the header's resource-manager control byte (bits 0-2 for 0o1000, 0o2000, 0o4000), marked
// valid by SE_RM_CONTROL_VALID, which the canonical descriptor always carries (none of the bits
// set is a statement too); a descriptor without the mark (every one a Windows caller builds) says
// nothing about them.
//
// Descriptors made here are heap blocks owned by the caller and released with
// FspDeleteSecurityDescriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/fsp/fsctl.hpp"

namespace qoz::platform::fsp {

inline constexpr UINT16 SE_OWNER_DEFAULTED = 0x0001;
inline constexpr UINT16 SE_GROUP_DEFAULTED = 0x0002;
inline constexpr UINT16 SE_DACL_PRESENT = 0x0004;
inline constexpr UINT16 SE_DACL_DEFAULTED = 0x0008;
inline constexpr UINT16 SE_SACL_PRESENT = 0x0010;
inline constexpr UINT16 SE_SACL_DEFAULTED = 0x0020;
inline constexpr UINT16 SE_DACL_PROTECTED = 0x1000;
inline constexpr UINT16 SE_SACL_PROTECTED = 0x2000;
inline constexpr UINT16 SE_RM_CONTROL_VALID = 0x4000;
inline constexpr UINT16 SE_SELF_RELATIVE = 0x8000;

inline constexpr std::uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr std::uint8_t ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr std::uint8_t SYSTEM_AUDIT_ACE_TYPE = 2;
inline constexpr std::uint8_t OBJECT_INHERIT_ACE = 0x01;
inline constexpr std::uint8_t CONTAINER_INHERIT_ACE = 0x02;
inline constexpr std::uint8_t INHERITED_ACE = 0x10;

inline constexpr std::size_t kSecurityDescriptorHeaderSize = 20;
inline constexpr std::size_t kAclHeaderSize = 8;
inline constexpr std::size_t kAceHeaderSize = 8;  // type, flags, size, mask

using PACL = void*;

// Structure checks. A descriptor is checked as self-relative; it carries no total length, so
// only a descriptor from a trusted place may be checked without one.
bool IsValidAcl(const void* acl) noexcept;
bool IsValidSecurityDescriptor(const void* descriptor) noexcept;
// The same check with every part required to lie inside `bytes`.
bool is_valid_security_descriptor(std::span<const std::byte> bytes) noexcept;
// The descriptor's length: the end of its furthest part. 0 for an invalid descriptor.
ULONG GetSecurityDescriptorLength(const void* descriptor) noexcept;

// Parts of a valid descriptor. Owner and group give a null SID when absent. The DACL and SACL
// calls report whether the part is present; a present part may still be a null ACL.
bool GetSecurityDescriptorOwner(const void* descriptor, PSID* owner, bool* defaulted) noexcept;
bool GetSecurityDescriptorGroup(const void* descriptor, PSID* group, bool* defaulted) noexcept;
bool GetSecurityDescriptorDacl(const void* descriptor, bool* present, PACL* dacl,
                               bool* defaulted) noexcept;
bool GetSecurityDescriptorSacl(const void* descriptor, bool* present, PACL* sacl,
                               bool* defaulted) noexcept;
// Entry `index` of a valid ACL.
bool GetAce(const void* acl, ULONG index, void** ace) noexcept;
UINT16 acl_entry_count(const void* acl) noexcept;

// The canonical descriptor of (Uid, Gid, Mode); the type bits of Mode pick the directory rights.
NTSTATUS FspPosixMapPermissionsToSecurityDescriptor(UINT32 Uid, UINT32 Gid, UINT32 Mode,
                                                    PSECURITY_DESCRIPTOR* PSecurityDescriptor);
// The identity a descriptor grants: owner and group SIDs mapped back (a missing or unmapped one
// gives STATUS_INVALID_SID), permission bits read from the DACL the way the canonical descriptor
// writes them (a missing or null DACL grants everything: 0777). Mode holds permission bits
// and the special bits of the control byte.
NTSTATUS FspPosixMapSecurityDescriptorToPermissions(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                    UINT32* PUid, UINT32* PGid, UINT32* PMode);
// The special mode bits (0o7000) a valid descriptor carries in its resource-manager control byte;
// none when the byte is not marked valid.
std::optional<UINT32> special_mode_bits(const void* descriptor) noexcept;
// Merges the parts SecurityInformation names (owner, group, DACL, SACL) from Modification into
// a copy of Input. Protected-DACL information marks the new DACL protected. The special mode bits
// go with the DACL: taken from Modification when the DACL is, else kept from Input.
NTSTATUS FspSetSecurityDescriptor(PSECURITY_DESCRIPTOR InputDescriptor,
                                  SECURITY_INFORMATION SecurityInformation,
                                  PSECURITY_DESCRIPTOR ModificationDescriptor,
                                  PSECURITY_DESCRIPTOR* PSecurityDescriptor);
// Releases a descriptor made here; `creator` names the call that made it and is not needed.
void FspDeleteSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                 NTSTATUS (*creator)() = nullptr);

// Builds a self-relative descriptor from its parts (any may be null; a null DACL with
// dacl_present is a null DACL). Null on a malformed part.
PSECURITY_DESCRIPTOR make_security_descriptor(const void* owner, const void* group,
                                              bool dacl_present, const void* dacl,
                                              bool sacl_present, const void* sacl,
                                              UINT16 extra_control = 0,
                                              std::optional<UINT32> special_mode = std::nullopt);

}  // namespace qoz::platform::fsp
