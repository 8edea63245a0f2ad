#include "sdk/qoz/rate_limiter.hpp"

#include <algorithm>
#include <limits>

namespace qoz::sdk {

namespace {

std::uint64_t non_negative(std::int64_t v) noexcept { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

QozRateLimiter::QozRateLimiter(std::int64_t capacity, std::int64_t rate)
    : capacity_(std::max(capacity, rate)),
      rate_(rate),
      bucket_(non_negative(capacity_), non_negative(rate_)) {}

RateLimitAnswer QozRateLimiter::acquire(std::int64_t n) {
  // A rate of 0 refills nothing: rather than stall every transfer, such a limiter is open.
  if (n < 1 || capacity_ < 1 || rate_ < 1) return {};
  // The bucket runs on the monotonic clock: a wall-clock step can neither stall nor flood transfers.
  const std::uint64_t missing = bucket_.take(static_cast<std::uint64_t>(n));
  if (missing == 0) return {};
  // The quotient rounds down and one millisecond is added; it saturates below the largest count.
  const unsigned __int128 exact = static_cast<unsigned __int128>(missing) * 1000 / static_cast<std::uint64_t>(rate_);
  const auto wait_ms =
      static_cast<std::int64_t>(std::min<unsigned __int128>(exact, std::numeric_limits<std::int64_t>::max() - 1)) + 1;
  return RateLimitAnswer{false, std::chrono::milliseconds(std::max<std::int64_t>(wait_ms, 10))};
}

std::shared_ptr<QozRateLimiter> new_qoz_rate_limiter(std::int64_t capacity, std::int64_t rate) {
  return std::make_shared<QozRateLimiter>(capacity, rate);
}

}  // namespace qoz::sdk
