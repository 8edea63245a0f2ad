// TokenBucket: the arithmetic and state of a token bucket, shared by the byte-rate limiters of
// both SDKs. Each limiter keeps its own policy on top (which requests pass unmetered, how a
// request above the capacity is treated, how a shortfall becomes a wait).
//
// State: `tokens` and `last_refill`, under one plain mutex held only for the arithmetic of a call,
// never across a wait. The bucket starts empty at construction. A call to take() first brings the
// bucket up to date: it gains (whole milliseconds since `last_refill`) × rate / 1000 tokens plus
// one, so a caller that keeps asking always makes progress even when no time has passed, and it
// never holds more than `capacity`. Then it takes all n tokens or none. Time comes from base's
// steady clock (virtual in tests); a clock that reads earlier than `last_refill` adds nothing. All
// arithmetic saturates.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/clock.hpp"

namespace qoz::base {

class TokenBucket {
 public:
  TokenBucket(std::uint64_t capacity, std::uint64_t tokens_per_second);

  // Refills, then takes n tokens when that many are there and returns 0; otherwise takes none
  // and returns how many tokens were missing.
  std::uint64_t take(std::uint64_t n);

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t tokens_per_second() const noexcept { return tokens_per_second_; }
  // Test seam: tokens left after the last call (no refill).
  std::uint64_t tokens() const;

 private:
  const std::uint64_t capacity_;
  const std::uint64_t tokens_per_second_;

  mutable std::mutex mutex_;
  struct {
    std::uint64_t tokens = 0;
    SteadyTime last_refill;
  } guarded_;  // under mutex_
};

}  // namespace qoz::base
