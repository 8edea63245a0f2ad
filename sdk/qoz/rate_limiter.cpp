#include "sdk/qoz/rate_limiter.hpp"

#include <algorithm>
#include <limits>

namespace qoz::sdk {

namespace {

// a * b / c without overflow, saturating, for non-negative operands (c > 0).
std::int64_t mul_div(std::int64_t a, std::int64_t b, std::int64_t c) {
  const __int128 v = static_cast<__int128>(a) * b / c;
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

QozRateLimiter::QozRateLimiter(std::int64_t capacity, std::int64_t rate)
    : capacity_(std::max(capacity, rate)), rate_(rate), last_refill_(base::steady_now()) {}

RateLimitAnswer QozRateLimiter::acquire(std::int64_t n) {
  // A rate of 0 refills nothing: rather than stall every transfer, such a limiter is open.
  if (n < 1 || capacity_ < 1 || rate_ < 1) return {};
  std::lock_guard lock(mutex_);
  const auto now = base::steady_now();
  // The monotonic clock: a wall-clock step can neither stall nor flood transfers.
  const std::int64_t elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last_refill_).count();
  const std::int64_t refill = mul_div(std::max<std::int64_t>(elapsed_ms, 0), rate_, 1000);
  const __int128 sum = static_cast<__int128>(tokens_) + refill + 1;
  const std::int64_t available =
      static_cast<std::int64_t>(std::min<__int128>(capacity_, sum));
  last_refill_ = now;
  if (available >= n) {
    tokens_ = available - n;
    return {};
  }
  tokens_ = available;
  const std::int64_t wait_ms = std::max<std::int64_t>(mul_div(n - available, 1000, rate_) + 1, 10);
  return RateLimitAnswer{false, std::chrono::milliseconds(wait_ms)};
}

std::shared_ptr<QozRateLimiter> new_qoz_rate_limiter(std::int64_t capacity, std::int64_t rate) {
  return std::make_shared<QozRateLimiter>(capacity, rate);
}

}  // namespace qoz::sdk
