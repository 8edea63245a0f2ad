#include "platform/fsp/posix_map.hpp"

#include <array>
#include <cstring>

namespace qoz::platform::fsp {
namespace {

constexpr std::uint8_t kSidRevision = 1;
constexpr std::size_t kMaxSubAuthorities = 15;

const std::uint8_t* bytes_of(const void* sid) { return static_cast<const std::uint8_t*>(sid); }

std::uint64_t authority_of(const std::uint8_t* b) {
  std::uint64_t value = 0;
  for (int i = 2; i < 8; ++i) value = (value << 8) | b[i];
  return value;
}

std::uint32_t sub_authority_of(const std::uint8_t* b, std::size_t index) {
  const std::uint8_t* p = b + 8 + index * 4;
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The class (user or group) and number of a Unix identity SID.
std::optional<std::pair<std::uint32_t, std::uint32_t>> unix_identity(const void* sid) {
  if (sid_length(sid) == 0) return std::nullopt;
  const auto* b = bytes_of(sid);
  if (authority_of(b) != kUnixIdentityAuthority || b[1] != 2) return std::nullopt;
  const std::uint32_t cls = sub_authority_of(b, 0);
  if (cls != kUnixUserClass && cls != kUnixGroupClass) return std::nullopt;
  return std::pair{cls, sub_authority_of(b, 1)};
}

}  // namespace

Sid Sid::make(std::uint64_t authority, std::span<const std::uint32_t> sub_authorities) {
  Sid sid;
  const std::size_t count = std::min(sub_authorities.size(), kMaxSubAuthorities);
  sid.bytes_.resize(8 + count * 4);
  auto* b = reinterpret_cast<std::uint8_t*>(sid.bytes_.data());
  b[0] = kSidRevision;
  b[1] = static_cast<std::uint8_t>(count);
  for (int i = 7; i >= 2; --i) {
    b[i] = static_cast<std::uint8_t>(authority & 0xFF);
    authority >>= 8;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t v = sub_authorities[i];
    std::uint8_t* p = b + 8 + i * 4;
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
  }
  return sid;
}

Sid Sid::unix_user(std::uint32_t uid) {
  const std::array<std::uint32_t, 2> subs{kUnixUserClass, uid};
  return make(kUnixIdentityAuthority, subs);
}

Sid Sid::unix_group(std::uint32_t gid) {
  const std::array<std::uint32_t, 2> subs{kUnixGroupClass, gid};
  return make(kUnixIdentityAuthority, subs);
}

std::size_t sid_length(const void* sid) noexcept {
  if (sid == nullptr) return 0;
  const auto* b = bytes_of(sid);
  if (b[0] != kSidRevision || b[1] > kMaxSubAuthorities) return 0;
  return 8 + static_cast<std::size_t>(b[1]) * 4;
}

bool EqualSid(const void* a, const void* b) noexcept {
  const std::size_t la = sid_length(a);
  return la != 0 && la == sid_length(b) && std::memcmp(a, b, la) == 0;
}

NTSTATUS FspPosixMapSidToUid(const void* sid, std::uint32_t* uid) noexcept {
  if (uid == nullptr || sid_length(sid) == 0) return STATUS_INVALID_PARAMETER;
  const auto identity = unix_identity(sid);
  if (!identity) return STATUS_NONE_MAPPED;
  *uid = identity->second;
  return STATUS_SUCCESS;
}

NTSTATUS FspPosixMapUidToSid(std::uint32_t uid, std::optional<Sid>* sid) noexcept {
  if (sid == nullptr) return STATUS_INVALID_PARAMETER;
  *sid = Sid::unix_user(uid);
  return STATUS_SUCCESS;
}

NTSTATUS FspPosixMapGidToSid(std::uint32_t gid, std::optional<Sid>* sid) noexcept {
  if (sid == nullptr) return STATUS_INVALID_PARAMETER;
  *sid = Sid::unix_group(gid);
  return STATUS_SUCCESS;
}

bool is_unix_group_sid(const void* sid) noexcept {
  const auto identity = unix_identity(sid);
  return identity && identity->first == kUnixGroupClass;
}

}  // namespace qoz::platform::fsp
