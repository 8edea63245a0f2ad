// Stand-ins for the Windows identity calls the program makes: the process token, token
// information (TokenUser, TokenPrimaryGroup) and the checked SID to POSIX number mapping.
//
// On Linux the token of the current process carries the effective uid as its user
// ("S-1-22-1-<uid>") and the effective gid as its primary group ("S-1-22-2-<gid>"). Callers reach
// every call through an IdentityApi, so tests can replace single calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "platform/fsp/ntstatus.hpp"
#include "platform/fsp/posix_map.hpp"

namespace qoz::platform::win {

// Windows error codes (what GetLastError reports).
using Win32Error = std::uint32_t;
inline constexpr Win32Error ERROR_SUCCESS = 0;
inline constexpr Win32Error ERROR_ACCESS_DENIED = 5;
inline constexpr Win32Error ERROR_INVALID_HANDLE = 6;
inline constexpr Win32Error ERROR_INVALID_PARAMETER = 87;
inline constexpr Win32Error ERROR_INSUFFICIENT_BUFFER = 122;

inline constexpr std::uint32_t TOKEN_QUERY = 0x0008;

enum class TokenInformationClass : std::uint32_t {
  TokenUser = 1,
  TokenGroups = 2,
  TokenPrivileges = 3,
  TokenOwner = 4,
  TokenPrimaryGroup = 5,
};

// Layouts of the structures GetTokenInformation writes. The SID pointer points into the same
// buffer, behind the structure.
struct SID_AND_ATTRIBUTES {
  void* Sid;
  std::uint32_t Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_PRIMARY_GROUP {
  void* PrimaryGroup;
};
struct TOKEN_OWNER {
  void* Owner;
};
// One group entry here: the primary group (a Linux token carries no other groups).
struct TOKEN_GROUPS {
  std::uint32_t GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};
// A Linux token holds no privileges: the count is 0.
struct TOKEN_PRIVILEGES {
  std::uint32_t PrivilegeCount;
  std::uint32_t Reserved[3];
};

// An opaque token handle.
struct TokenHandle {
  std::uint64_t value = 0;
};

class IdentityApi {
 public:
  virtual ~IdentityApi() = default;

  // OpenProcessToken on the current process; ERROR_SUCCESS or the failure's error code.
  virtual Win32Error OpenProcessToken(std::uint32_t desired_access, TokenHandle* token);
  // GetTokenInformation; ERROR_SUCCESS or the error code GetLastError would give. On
  // ERROR_INSUFFICIENT_BUFFER `return_length` receives the size needed.
  virtual Win32Error GetTokenInformation(TokenHandle token, TokenInformationClass info_class,
                                         void* buffer, std::uint32_t length,
                                         std::uint32_t* return_length);
  virtual void CloseHandle(TokenHandle token);

  virtual fsp::NTSTATUS FspPosixMapSidToUid(const void* sid, std::uint32_t* uid);
  virtual fsp::NTSTATUS FspPosixMapUidToSid(std::uint32_t uid, std::optional<fsp::Sid>* sid);
  virtual fsp::NTSTATUS FspPosixMapGidToSid(std::uint32_t gid, std::optional<fsp::Sid>* sid);
};

// The process's own identity calls.
IdentityApi& system_identity_api();

// Closes a token when dropped.
class ScopedToken {
 public:
  ScopedToken(IdentityApi& api, TokenHandle token) : api_(&api), token_(token) {}
  ScopedToken(const ScopedToken&) = delete;
  ScopedToken& operator=(const ScopedToken&) = delete;
  ~ScopedToken() { api_->CloseHandle(token_); }
  TokenHandle get() const noexcept { return token_; }

 private:
  IdentityApi* api_;
  TokenHandle token_;
};

// Maps a SID to a POSIX number only when the mapping is exact: the number is neither 0xFFFFFFFF
// nor 0xFFFE and maps back to an equal SID. Otherwise an NTSTATUS, STATUS_INVALID_SID for a SID
// without a reliable number. The number maps back through the user or the group mapping,
// matching the class of the SID.
std::expected<std::uint32_t, fsp::NTSTATUS> sid_to_uid_checked(const void* sid, IdentityApi& api);

}  // namespace qoz::platform::win
