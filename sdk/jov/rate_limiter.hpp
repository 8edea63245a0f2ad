// Token bucket of bytes per second, shared by every transfer that is given it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/clock.hpp"

namespace qoz::jov {

struct AcquireAnswer {
  bool granted = false;
  std::optional<std::chrono::milliseconds> wait;  // set on refusal, at least 10 ms
};

class JovRateLimiter {
 public:
  // capacity = max(a, rate), rate = b; negative values count as 0. The bucket starts empty.
  JovRateLimiter(std::int64_t a, std::int64_t b);

  AcquireAnswer acquire_bytes(std::uint64_t n);
  // Largest piece a wrapper hands out at once.
  std::uint64_t max_chunk() const noexcept;

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t bytes_per_second() const noexcept { return bytes_per_second_; }
  std::uint64_t tokens() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t tokens_ = 0;
  base::SteadyTime last_refill_;
  std::uint64_t capacity_;
  std::uint64_t bytes_per_second_;
};

}  // namespace qoz::jov
