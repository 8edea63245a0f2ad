// SHA-256, HMAC-SHA256, MD5, SipHash-1-3 (OpenSSL 3), standard Base64 and lower-case hex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qoz::base {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;

Sha256Digest sha256(std::span<const std::byte> data);
Sha256Digest sha256(std::string_view data);
Sha256Digest hmac_sha256(std::span<const std::byte> key, std::span<const std::byte> data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);
Md5Digest md5(std::span<const std::byte> data);
Md5Digest md5(std::string_view data);
// SipHash-1-3 with a 64-bit output under a 128-bit key; the value is the little-endian reading of
// the eight output bytes, as the algorithm defines it.
std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, std::span<const std::byte> data);

// Incremental SHA-256 and MD5, for bodies that arrive in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const std::byte> data);
  void update(std::string_view data);
  Sha256Digest finish();  // the object starts over afterwards

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;
  void update(std::span<const std::byte> data);
  void update(std::string_view data);
  Md5Digest finish();  // the object starts over afterwards

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qoz::base
