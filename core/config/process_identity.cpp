#include "core/config/process_identity.hpp"

#include <fmt/format.h>

#include <cstring>

namespace qoz::fs {
namespace {

using platform::IoError;
using platform::win::TokenInformationClass;

std::optional<std::uint32_t> minimum_size(TokenInformationClass info_class) {
  switch (info_class) {
    case TokenInformationClass::TokenUser:
      return 16;
    case TokenInformationClass::TokenPrimaryGroup:
      return 8;
    default:
      return std::nullopt;
  }
}

IoError unsupported_class() { return IoError::invalid_input("不支持的身份信息类型"); }
IoError invalid_size() { return IoError::invalid_data("Windows 身份信息长度无效"); }

}  // namespace

TokenBuffer::TokenBuffer(std::size_t length)
    : words_(std::make_unique<std::uint64_t[]>((length + 7) / 8)), length_((length + 7) / 8 * 8) {}

const void* TokenBuffer::sid() const noexcept {
  if (length_ < sizeof(void*)) return nullptr;
  const void* sid = nullptr;
  std::memcpy(&sid, words_.get(), sizeof(sid));
  return sid;
}

std::expected<TokenBuffer, IoError> query_token_information(platform::win::IdentityApi& api,
                                                            platform::win::TokenHandle token,
                                                            TokenInformationClass info_class) {
  std::uint32_t needed = 0;
  const auto probe = api.GetTokenInformation(token, info_class, nullptr, 0, &needed);
  if (probe == platform::win::ERROR_SUCCESS) {
    return std::unexpected(IoError::other("Windows 身份信息长度探测意外成功"));
  }
  if (probe != platform::win::ERROR_INSUFFICIENT_BUFFER) {
    return std::unexpected(IoError::from_win32(probe));
  }
  const auto minimum = minimum_size(info_class);
  if (!minimum) return std::unexpected(unsupported_class());
  if (needed < *minimum || needed > kMaxTokenInformationSize) {
    return std::unexpected(invalid_size());
  }

  TokenBuffer buffer(needed);
  std::uint32_t returned = 0;
  const auto filled = api.GetTokenInformation(token, info_class, buffer.data(),
                                              static_cast<std::uint32_t>(buffer.size()), &returned);
  if (filled != platform::win::ERROR_SUCCESS) return std::unexpected(IoError::from_win32(filled));
  if (!minimum_size(info_class)) return std::unexpected(unsupported_class());
  if (returned > kMaxTokenInformationSize || returned > buffer.size() || returned < *minimum) {
    return std::unexpected(invalid_size());
  }
  return buffer;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, IoError> current_process_identity(
    platform::win::IdentityApi& api) {
  platform::win::TokenHandle handle;
  if (const auto opened = api.OpenProcessToken(platform::win::TOKEN_QUERY, &handle);
      opened != platform::win::ERROR_SUCCESS) {
    return std::unexpected(IoError::from_win32(opened));
  }
  const platform::win::ScopedToken token(api, handle);

  auto user = query_token_information(api, token.get(), TokenInformationClass::TokenUser);
  if (!user) return std::unexpected(user.error());
  auto group = query_token_information(api, token.get(), TokenInformationClass::TokenPrimaryGroup);
  if (!group) return std::unexpected(group.error());

  auto unmapped = [](platform::fsp::NTSTATUS status) {
    return IoError::other(fmt::format("Windows 身份不能可靠转换为数字 ID，NTSTATUS={:#010x}",
                                      static_cast<std::uint32_t>(status)));
  };
  const auto uid = platform::win::sid_to_uid_checked(user->sid(), api);
  if (!uid) return std::unexpected(unmapped(uid.error()));
  const auto gid = platform::win::sid_to_uid_checked(group->sid(), api);
  if (!gid) return std::unexpected(unmapped(gid.error()));
  return std::pair{*uid, *gid};
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, IoError> current_process_identity() {
  return current_process_identity(platform::win::system_identity_api());
}

}  // namespace qoz::fs
