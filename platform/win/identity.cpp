#include "platform/win/identity.hpp"

#include <unistd.h>

#include <cstring>

namespace qoz::platform::win {
namespace {

// A Linux token is a snapshot of the effective uid (high half) and gid (low half).
TokenHandle pack_token(std::uint32_t uid, std::uint32_t gid) {
  return TokenHandle{(static_cast<std::uint64_t>(uid) << 32) | gid};
}
std::uint32_t token_uid(TokenHandle token) { return static_cast<std::uint32_t>(token.value >> 32); }
std::uint32_t token_gid(TokenHandle token) { return static_cast<std::uint32_t>(token.value); }

// Writes a structure of `header_size` bytes followed by the SID into `buffer`, pointing the
// structure's SID field at the copy.
Win32Error fill_sid_structure(std::size_t header_size, const fsp::Sid& sid, void* buffer,
                              std::uint32_t length, std::uint32_t* return_length,
                              void** (*sid_field)(void*)) {
  const std::size_t needed = header_size + sid.size();
  if (return_length != nullptr) *return_length = static_cast<std::uint32_t>(needed);
  if (buffer == nullptr || length < needed) return ERROR_INSUFFICIENT_BUFFER;
  std::memset(buffer, 0, header_size);
  auto* sid_bytes = static_cast<std::byte*>(buffer) + header_size;
  std::memcpy(sid_bytes, sid.data(), sid.size());
  *sid_field(buffer) = sid_bytes;
  return ERROR_SUCCESS;
}

}  // namespace

Win32Error IdentityApi::OpenProcessToken(std::uint32_t desired_access, TokenHandle* token) {
  if (token == nullptr || (desired_access & TOKEN_QUERY) == 0) return ERROR_ACCESS_DENIED;
  *token =
      pack_token(static_cast<std::uint32_t>(::geteuid()), static_cast<std::uint32_t>(::getegid()));
  return ERROR_SUCCESS;
}

Win32Error IdentityApi::GetTokenInformation(TokenHandle token, TokenInformationClass info_class,
                                            void* buffer, std::uint32_t length,
                                            std::uint32_t* return_length) {
  switch (info_class) {
    case TokenInformationClass::TokenUser:
      return fill_sid_structure(
          sizeof(TOKEN_USER), fsp::Sid::unix_user(token_uid(token)), buffer, length, return_length,
          [](void* b) -> void** { return &static_cast<TOKEN_USER*>(b)->User.Sid; });
    case TokenInformationClass::TokenPrimaryGroup:
      return fill_sid_structure(sizeof(TOKEN_PRIMARY_GROUP), fsp::Sid::unix_group(token_gid(token)),
                                buffer, length, return_length, [](void* b) -> void** {
                                  return &static_cast<TOKEN_PRIMARY_GROUP*>(b)->PrimaryGroup;
                                });
    case TokenInformationClass::TokenOwner:
      return fill_sid_structure(
          sizeof(TOKEN_OWNER), fsp::Sid::unix_user(token_uid(token)), buffer, length, return_length,
          [](void* b) -> void** { return &static_cast<TOKEN_OWNER*>(b)->Owner; });
    case TokenInformationClass::TokenGroups:
      return fill_sid_structure(sizeof(TOKEN_GROUPS), fsp::Sid::unix_group(token_gid(token)), buffer,
                                length, return_length, [](void* b) -> void** {
                                  auto* groups = static_cast<TOKEN_GROUPS*>(b);
                                  groups->GroupCount = 1;
                                  return &groups->Groups[0].Sid;
                                });
    case TokenInformationClass::TokenPrivileges: {
      if (return_length != nullptr) *return_length = sizeof(TOKEN_PRIVILEGES);
      if (buffer == nullptr || length < sizeof(TOKEN_PRIVILEGES)) return ERROR_INSUFFICIENT_BUFFER;
      std::memset(buffer, 0, sizeof(TOKEN_PRIVILEGES));
      return ERROR_SUCCESS;
    }
    default:
      // Not a class a token has.
      return ERROR_INVALID_PARAMETER;
  }
}

void IdentityApi::CloseHandle(TokenHandle) {}

fsp::NTSTATUS IdentityApi::FspPosixMapSidToUid(const void* sid, std::uint32_t* uid) {
  return fsp::FspPosixMapSidToUid(sid, uid);
}

fsp::NTSTATUS IdentityApi::FspPosixMapUidToSid(std::uint32_t uid, std::optional<fsp::Sid>* sid) {
  return fsp::FspPosixMapUidToSid(uid, sid);
}

fsp::NTSTATUS IdentityApi::FspPosixMapGidToSid(std::uint32_t gid, std::optional<fsp::Sid>* sid) {
  return fsp::FspPosixMapGidToSid(gid, sid);
}

IdentityApi& system_identity_api() {
  static IdentityApi api;
  return api;
}

std::expected<std::uint32_t, fsp::NTSTATUS> sid_to_uid_checked(const void* sid, IdentityApi& api) {
  if (sid == nullptr) return std::unexpected(fsp::STATUS_INVALID_SID);
  std::uint32_t uid = 0;
  fsp::NTSTATUS status = api.FspPosixMapSidToUid(sid, &uid);
  if (!fsp::nt_success(status)) return std::unexpected(status);
  if (uid == 0xFFFFFFFFU || uid == 0xFFFEU) return std::unexpected(fsp::STATUS_INVALID_SID);

  // The SID made here is owned by `mapped_back` and released on every path.
  std::optional<fsp::Sid> mapped_back;
  status = fsp::is_unix_group_sid(sid) ? api.FspPosixMapGidToSid(uid, &mapped_back)
                                       : api.FspPosixMapUidToSid(uid, &mapped_back);
  if (!fsp::nt_success(status)) return std::unexpected(status);
  if (!mapped_back) return std::unexpected(fsp::STATUS_INVALID_SID);

  std::uint32_t again = 0;
  status = api.FspPosixMapSidToUid(mapped_back->data(), &again);
  if (!fsp::nt_success(status)) return std::unexpected(status);
  if (again != uid || !fsp::EqualSid(sid, mapped_back->data())) {
    return std::unexpected(fsp::STATUS_INVALID_SID);
  }
  return uid;
}

}  // namespace qoz::platform::win
