// CRC-64 (ECMA-182 polynomial, reflected, initial value and final xor all ones: the "CRC-64/XZ"
// form, check value of "123456789" is 0x995DC9BBDF1939FA) and CRC-32 (IEEE, gzip form, check value
// 0xCBF43926). Both are incremental: feeding the finished value of a prefix back in as `crc`
// continues it, and 0 is the value of the empty input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qoz::base {

std::uint64_t crc64_update(std::uint64_t crc, std::span<const std::byte> data) noexcept;
std::uint64_t crc64_update(std::uint64_t crc, std::string_view data) noexcept;
inline std::uint64_t crc64(std::span<const std::byte> data) noexcept { return crc64_update(0, data); }
inline std::uint64_t crc64(std::string_view data) noexcept { return crc64_update(0, data); }

// Copies `src` to `dst` (at least src.size() bytes, not overlapping `src`) and continues `crc`
// over the bytes copied: one pass over `src` instead of a checksum pass and a copy pass. The bytes
// are checksummed as they sit in `dst` right after each block is copied, while still in cache, so
// a caller that changes `src` meanwhile gets the checksum of exactly what `dst` holds.
std::uint64_t crc64_copy(std::uint64_t crc, std::byte* dst, std::span<const std::byte> src) noexcept;

// CRC-64 of the concatenation A‖B from crc(A), crc(B) and the length of B, in O(log len_b).
std::uint64_t crc64_combine(std::uint64_t crc_a, std::uint64_t crc_b, std::uint64_t len_b) noexcept;

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::byte> data) noexcept;
std::uint32_t crc32_update(std::uint32_t crc, std::string_view data) noexcept;
inline std::uint32_t crc32(std::span<const std::byte> data) noexcept { return crc32_update(0, data); }
inline std::uint32_t crc32(std::string_view data) noexcept { return crc32_update(0, data); }

// Running CRC-64 with the length seen so far.
class Crc64 {
 public:
  void update(std::span<const std::byte> data) noexcept {
    value_ = crc64_update(value_, data);
    length_ += data.size();
  }
  void update(std::string_view data) noexcept {
    value_ = crc64_update(value_, data);
    length_ += data.size();
  }
  // Copies `src` to `dst` and updates with the bytes copied (crc64_copy).
  void copy(std::byte* dst, std::span<const std::byte> src) noexcept {
    value_ = crc64_copy(value_, dst, src);
    length_ += src.size();
  }
  std::uint64_t value() const noexcept { return value_; }
  std::uint64_t length() const noexcept { return length_; }
  void reset() noexcept { value_ = 0; length_ = 0; }

 private:
  std::uint64_t value_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace qoz::base
