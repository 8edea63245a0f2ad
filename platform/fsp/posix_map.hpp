// Windows security identifiers (SIDs) and their mapping to POSIX user and group numbers.
//
// A SID is kept in its binary form (revision, sub-authority count, 48-bit identifier authority,
// 32-bit sub-authorities), so that it can live inside token buffers the way Windows lays them out.
// On Linux a user number N maps to "S-1-22-1-N" and a group number N to "S-1-22-2-N".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/fsp/ntstatus.hpp"

namespace qoz::platform::fsp {

inline constexpr std::uint64_t kUnixIdentityAuthority = 22;
inline constexpr std::uint32_t kUnixUserClass = 1;
inline constexpr std::uint32_t kUnixGroupClass = 2;
// The largest binary SID: 8 header bytes and 15 sub-authorities.
inline constexpr std::size_t kMaxSidLength = 8 + 15 * 4;

// An owned binary SID.
class Sid {
 public:
  static Sid make(std::uint64_t authority, std::span<const std::uint32_t> sub_authorities);
  static Sid unix_user(std::uint32_t uid);
  static Sid unix_group(std::uint32_t gid);

  const void* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }

 private:
  std::vector<std::byte> bytes_;
};

// Length in bytes of the binary SID at `sid`, or 0 when it is not well formed.
std::size_t sid_length(const void* sid) noexcept;
bool EqualSid(const void* a, const void* b) noexcept;

// Maps a SID to a POSIX number. Unix user and group SIDs give their number; anything else
// is not mapped.
NTSTATUS FspPosixMapSidToUid(const void* sid, std::uint32_t* uid) noexcept;
// Maps a user number to its SID.
NTSTATUS FspPosixMapUidToSid(std::uint32_t uid, std::optional<Sid>* sid) noexcept;
// Maps a group number to its SID. Linux keeps users and groups in separate number spaces, so a
// group SID maps back through this call rather than through the user mapping.
NTSTATUS FspPosixMapGidToSid(std::uint32_t gid, std::optional<Sid>* sid) noexcept;
// Whether the SID is a Unix group SID ("S-1-22-2-N").
bool is_unix_group_sid(const void* sid) noexcept;

}  // namespace qoz::platform::fsp
