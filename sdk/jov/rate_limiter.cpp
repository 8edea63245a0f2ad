#include "sdk/jov/rate_limiter.hpp"

#include <algorithm>
#include <limits>

namespace qoz::jov {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t non_negative(std::int64_t v) noexcept { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

JovRateLimiter::JovRateLimiter(std::int64_t capacity, std::int64_t bytes_per_second)
    : bucket_(std::max(non_negative(capacity), non_negative(bytes_per_second)), non_negative(bytes_per_second)) {}

std::uint64_t JovRateLimiter::max_chunk() const noexcept {
  return capacity() != 0 && bytes_per_second() != 0 ? capacity() : kU64Max;
}

AcquireAnswer JovRateLimiter::acquire_bytes(std::uint64_t n) {
  const std::uint64_t rate = bytes_per_second();
  if (capacity() == 0 || n == 0 || rate == 0) return {true, std::nullopt};
  const std::uint64_t missing = bucket_.take(std::min(n, capacity()));
  if (missing == 0) return {true, std::nullopt};
  // The product and the sum saturate at the largest 64-bit value before the division, which rounds up.
  const auto sum = std::min<unsigned __int128>(static_cast<unsigned __int128>(missing) * 1000, kU64Max) + (rate - 1);
  const auto wait_ms = static_cast<std::uint64_t>(std::min<unsigned __int128>(sum, kU64Max) / rate);
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto clamped = static_cast<std::int64_t>(std::clamp<std::uint64_t>(wait_ms, 10, kLongest));
  return {false, std::chrono::milliseconds(clamped)};
}

}  // namespace qoz::jov
