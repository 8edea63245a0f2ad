// QozRateLimiter: a token bucket capping the body bytes per second of uploads and downloads, and
// DataTransferStatus, the progress record the body readers send to a transfer listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/token_bucket.hpp"

namespace qoz::sdk {

struct RateLimitAnswer {
  bool granted = true;
  std::optional<std::chrono::milliseconds> wait;  // set on a refusal, at least 10 ms
};

class QozRateLimiter {
 public:
  // capacity = max(capacity, rate); rate as given. Use new_qoz_rate_limiter.
  QozRateLimiter(std::int64_t capacity, std::int64_t rate);

  // Never waits, never fails. Granted at once when n < 1, capacity < 1 or rate < 1 (such a limiter
  // is open). A request above the capacity can never be granted, as the bucket never holds more
  // than the capacity: every call refuses it with a wait, so callers ask in pieces no larger than
  // capacity().
  RateLimitAnswer acquire(std::int64_t n);

  std::int64_t capacity() const noexcept { return capacity_; }
  std::int64_t rate() const noexcept { return rate_; }

 private:
  const std::int64_t capacity_;
  const std::int64_t rate_;
  // Holds the tokens when both capacity and rate are positive; otherwise every request passes.
  base::TokenBucket bucket_;
};

std::shared_ptr<QozRateLimiter> new_qoz_rate_limiter(std::int64_t capacity, std::int64_t rate);

struct DataTransferStatus {
  enum Kind : std::uint8_t { started = 0, progress = 1, succeeded = 2, failed = 3 };
  std::string operation;
  std::string bucket;
  std::string key;
  std::int64_t consumed_bytes = -1;
  std::int64_t total_bytes = -1;
  std::int64_t step_bytes = -1;
  std::uint64_t context_value = 0;
  std::uint8_t kind = started;
};

inline DataTransferStatus new_data_transfer_status(std::uint8_t kind, std::uint64_t context_value) {
  DataTransferStatus s;
  s.kind = kind;
  s.context_value = context_value;
  return s;
}

// Receives progress records; called on the task that moves the body, must not block.
class TransferListener {
 public:
  virtual ~TransferListener() = default;
  virtual void on_transfer(const DataTransferStatus& status) = 0;
};

}  // namespace qoz::sdk
