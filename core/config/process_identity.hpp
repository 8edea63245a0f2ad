// The uid and gid that stand for the running process: its token's user and primary group,
// each mapped to a number only when the mapping is exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "platform/io_error.hpp"
#include "platform/win/identity.hpp"

namespace qoz::fs {

inline constexpr std::uint32_t kMaxTokenInformationSize = 65536;

// An owned, 8-byte aligned, zero-filled token information buffer.
class TokenBuffer {
 public:
  explicit TokenBuffer(std::size_t length);

  void* data() noexcept { return words_.get(); }
  const void* data() const noexcept { return words_.get(); }
  std::size_t size() const noexcept { return length_; }
  // The first pointer-sized field: the SID of TOKEN_USER or TOKEN_PRIMARY_GROUP. It points
  // into this buffer.
  const void* sid() const noexcept;

 private:
  std::unique_ptr<std::uint64_t[]> words_;
  std::size_t length_;
};

std::expected<TokenBuffer, platform::IoError> query_token_information(
    platform::win::IdentityApi& api, platform::win::TokenHandle token,
    platform::win::TokenInformationClass info_class);

// (uid, gid) of the running process.
std::expected<std::pair<std::uint32_t, std::uint32_t>, platform::IoError> current_process_identity(
    platform::win::IdentityApi& api);
std::expected<std::pair<std::uint32_t, std::uint32_t>, platform::IoError>
current_process_identity();

}  // namespace qoz::fs
