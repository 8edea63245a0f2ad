#include "sdk/jov/rate_limiter.hpp"

#include <algorithm>
#include <limits>

namespace qoz::jov {

namespace {
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? kU64Max : out;
}
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? kU64Max : out;
}
}  // namespace

JovRateLimiter::JovRateLimiter(std::int64_t a, std::int64_t b)
    : last_refill_(base::steady_now()),
      capacity_(0),
      bytes_per_second_(b < 0 ? 0 : static_cast<std::uint64_t>(b)) {
  capacity_ = std::max<std::uint64_t>(a < 0 ? 0 : static_cast<std::uint64_t>(a), bytes_per_second_);
}

std::uint64_t JovRateLimiter::tokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

std::uint64_t JovRateLimiter::max_chunk() const noexcept {
  return capacity_ != 0 && bytes_per_second_ != 0 ? capacity_ : kU64Max;
}

AcquireAnswer JovRateLimiter::acquire_bytes(std::uint64_t n) {
  if (capacity_ == 0 || n == 0 || bytes_per_second_ == 0) return {true, std::nullopt};
  const std::uint64_t need = std::min(n, capacity_);

  std::lock_guard lock(mutex_);
  const base::SteadyTime now = base::steady_now();
  const auto elapsed = now > last_refill_ ? now - last_refill_ : base::SteadyTime::duration::zero();
  const auto elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  const std::uint64_t refill = saturating_mul(elapsed_ms, bytes_per_second_) / 1000 + 1;
  const std::uint64_t available = std::min(capacity_, saturating_add(tokens_, refill));
  last_refill_ = now;
  if (available >= need) {
    tokens_ = available - need;
    return {true, std::nullopt};
  }
  tokens_ = available;
  const std::uint64_t product = saturating_mul(need - available, 1000);
  std::uint64_t wait_ms = saturating_add(product, bytes_per_second_ - 1) / bytes_per_second_;
  wait_ms = std::max<std::uint64_t>(wait_ms, 10);
  return {false, std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                     wait_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))))};
}

}  // namespace qoz::jov
