// Token bucket of bytes per second, shared by every transfer that is given it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/token_bucket.hpp"

namespace qoz::jov {

struct AcquireAnswer {
  bool granted = false;
  std::optional<std::chrono::milliseconds> wait;  // set on refusal, at least 10 ms
};

class JovRateLimiter {
 public:
  // Negative values count as 0; the capacity is raised to the rate when smaller. The bucket
  // starts empty.
  JovRateLimiter(std::int64_t capacity, std::int64_t bytes_per_second);

  // Never waits. Granted at once when the capacity or the rate is 0 or n is 0; a request above
  // the capacity is measured as the capacity. A refusal takes nothing and answers the time the
  // missing bytes need, rounded up to whole milliseconds, at least 10 ms.
  AcquireAnswer acquire_bytes(std::uint64_t n);
  // Largest piece a wrapper hands out at once.
  std::uint64_t max_chunk() const noexcept;

  std::uint64_t capacity() const noexcept { return bucket_.capacity(); }
  std::uint64_t bytes_per_second() const noexcept { return bucket_.tokens_per_second(); }
  std::uint64_t tokens() const { return bucket_.tokens(); }

 private:
  base::TokenBucket bucket_;
};

}  // namespace qoz::jov
