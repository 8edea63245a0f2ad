#include "base/crc.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <isa-l.h>

namespace qoz::base {
namespace {

constexpr std::uint64_t kCrc64Poly = 0xC96C5795D7870F42ULL;  // ECMA-182, reflected

using Gf2Matrix = std::array<std::uint64_t, 64>;

std::uint64_t gf2_times(const Gf2Matrix& mat, std::uint64_t vec) noexcept {
  // Branch-free: the bits of a CRC are random, so a branch per bit would mispredict half the time.
  std::uint64_t sum = 0;
  for (int i = 0; i < 64; ++i) sum ^= mat[i] & (std::uint64_t{0} - ((vec >> i) & 1));
  return sum;
}

Gf2Matrix gf2_square(const Gf2Matrix& mat) noexcept {
  Gf2Matrix out{};
  for (int i = 0; i < 64; ++i) out[i] = gf2_times(mat, mat[i]);
  return out;
}

// zero_ops[k] advances a raw CRC-64 register over 2^k zero bytes. Built once by repeated squaring
// of the one-zero-bit operator, so a combine costs one matrix-vector product per set bit of len_b.
struct ZeroOperators {
  std::array<Gf2Matrix, 64> zero_ops{};

  ZeroOperators() noexcept {
    Gf2Matrix one_bit{};
    one_bit[0] = kCrc64Poly;
    for (int i = 1; i < 64; ++i) one_bit[i] = std::uint64_t{1} << (i - 1);
    const Gf2Matrix two_bits = gf2_square(one_bit);
    const Gf2Matrix four_bits = gf2_square(two_bits);
    zero_ops[0] = gf2_square(four_bits);
    for (std::size_t k = 1; k < zero_ops.size(); ++k) zero_ops[k] = gf2_square(zero_ops[k - 1]);
  }
};

const ZeroOperators& zero_operators() noexcept {
  static const ZeroOperators ops;
  return ops;
}

const unsigned char* bytes_of(std::span<const std::byte> data) noexcept {
  return reinterpret_cast<const unsigned char*>(data.data());
}
const unsigned char* bytes_of(std::string_view data) noexcept {
  return reinterpret_cast<const unsigned char*>(data.data());
}

// Large inputs are read as several interleaved streams, 4 KiB at a time, and the stream CRCs are
// combined afterwards: memory is then fetched along several streams at once, which reads large
// buffers about a third faster than one long call here (see bench/base/checksum_bench.cpp).
constexpr std::size_t kStreams = 4;
constexpr std::size_t kStreamStep = 4096;
constexpr std::size_t kInterleaveFrom = 1 << 20;

std::uint64_t crc64_large(std::uint64_t crc, const unsigned char* data, std::size_t size) noexcept {
  const std::size_t part = size / (kStreams * kStreamStep) * kStreamStep;
  std::array<std::uint64_t, kStreams> crcs{crc};
  for (std::size_t offset = 0; offset < part; offset += kStreamStep) {
    for (std::size_t s = 0; s < kStreams; ++s) {
      crcs[s] = crc64_ecma_refl(crcs[s], data + s * part + offset, kStreamStep);
    }
  }
  const std::size_t tail = size - kStreams * part;
  crcs[kStreams - 1] = crc64_ecma_refl(crcs[kStreams - 1], data + kStreams * part, tail);
  std::uint64_t result = crcs[0];
  for (std::size_t s = 1; s < kStreams; ++s) {
    result = crc64_combine(result, crcs[s], s + 1 == kStreams ? part + tail : part);
  }
  return result;
}

std::uint64_t crc64_bytes(std::uint64_t crc, const unsigned char* data, std::size_t size) noexcept {
  if (size >= kInterleaveFrom) return crc64_large(crc, data, size);
  if (size == 0) return crc;
  return crc64_ecma_refl(crc, data, size);
}

}  // namespace

// ISA-L's reflected entry points invert the incoming value and the result themselves, so a
// finished CRC can be fed back in to continue it.
std::uint64_t crc64_update(std::uint64_t crc, std::span<const std::byte> data) noexcept {
  return crc64_bytes(crc, bytes_of(data), data.size());
}

std::uint64_t crc64_update(std::uint64_t crc, std::string_view data) noexcept {
  return crc64_bytes(crc, bytes_of(data), data.size());
}

std::uint64_t crc64_copy(std::uint64_t crc, std::byte* dst, std::span<const std::byte> src) noexcept {
  // Blocks small enough to stay in the first-level cache between the copy and the checksum.
  constexpr std::size_t kBlock = 16 * 1024;
  auto* out = reinterpret_cast<unsigned char*>(dst);
  const unsigned char* in = bytes_of(src);
  for (std::size_t done = 0; done < src.size(); done += kBlock) {
    const std::size_t n = std::min(kBlock, src.size() - done);
    std::memcpy(out + done, in + done, n);
    crc = crc64_ecma_refl(crc, out + done, n);
  }
  return crc;
}

std::uint64_t crc64_combine(std::uint64_t crc_a, std::uint64_t crc_b, std::uint64_t len_b) noexcept {
  if (len_b == 0) return crc_a;
  // The all-ones pre- and post-conditioning of A and B cancel out, leaving crc(A) pushed through
  // len_b zero bytes of the raw register, xored with crc(B).
  const auto& ops = zero_operators().zero_ops;
  std::uint64_t shifted = crc_a;
  for (std::size_t k = 0; len_b != 0; ++k, len_b >>= 1) {
    if (len_b & 1) shifted = gf2_times(ops[k], shifted);
  }
  return shifted ^ crc_b;
}

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::byte> data) noexcept {
  if (data.empty()) return crc;
  return crc32_gzip_refl(crc, bytes_of(data), data.size());
}

std::uint32_t crc32_update(std::uint32_t crc, std::string_view data) noexcept {
  if (data.empty()) return crc;
  return crc32_gzip_refl(crc, bytes_of(data), data.size());
}

}  // namespace qoz::base
