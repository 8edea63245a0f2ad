#include "base/token_bucket.hpp"

#include <algorithm>
#include <limits>

namespace qoz::base {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? kMax : out;
}

}  // namespace

TokenBucket::TokenBucket(std::uint64_t capacity, std::uint64_t tokens_per_second)
    : capacity_(capacity), tokens_per_second_(tokens_per_second) {
  guarded_.last_refill = steady_now();
}

std::uint64_t TokenBucket::tokens() const {
  std::lock_guard lock(mutex_);
  return guarded_.tokens;
}

std::uint64_t TokenBucket::take(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  const SteadyTime now = steady_now();
  const auto elapsed = now > guarded_.last_refill ? now - guarded_.last_refill : SteadyTime::duration::zero();
  const auto elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  const std::uint64_t refill = saturating_mul(elapsed_ms, tokens_per_second_) / 1000 + 1;
  const std::uint64_t available = std::min(capacity_, saturating_add(guarded_.tokens, refill));
  guarded_.last_refill = now;
  if (available >= n) {
    guarded_.tokens = available - n;
    return 0;
  }
  guarded_.tokens = available;
  return n - available;
}

}  // namespace qoz::base
