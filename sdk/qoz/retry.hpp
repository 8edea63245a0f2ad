// Retry decision after a failed attempt, the wait before the next one, and the high-latency
// classification of an attempt's log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sdk/qoz/error.hpp"

namespace qoz::sdk {

struct RetryDecision {
  std::int64_t delay_secs = 0;  // the server's Retry-After, 0 when none or unparsable
  bool retry = false;
};

RetryDecision decide_retry(const QozError& error, std::int64_t attempt,
                           std::int64_t max_retry_count, std::string_view operation,
                           const std::set<std::string, std::less<>>& retryable_conflict_ecs);

bool is_retryable_operation(std::string_view operation) noexcept;

bool is_high_latency(std::int64_t threshold_kb, std::uint64_t cost_ms, std::int64_t bytes,
                     std::string_view operation) noexcept;

// A server's Retry-After hint is honoured up to this long. No deadline covers a whole operation
// (each attempt has only its own request time-out, and the file-system calls above wait for the
// operation's answer), so an unbounded hint would hold a file-system call, and whatever waits on
// it, for as long as the server names: hours, or for ever.
inline constexpr std::chrono::seconds kMaxRetryAfter{30};

// max(min(100 ms << attempt, 10 s), hint) with the hint clamped to [0, kMaxRetryAfter].
std::chrono::milliseconds retry_wait(std::uint32_t attempt, std::int64_t hint_secs) noexcept;
// Waits retry_wait() on the process clock (virtual in tests).
boost::asio::awaitable<void> sleep_before_retry(std::uint32_t attempt, std::int64_t hint_secs);

}  // namespace qoz::sdk
