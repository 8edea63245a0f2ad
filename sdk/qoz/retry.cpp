#include "sdk/qoz/retry.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "sdk/qoz/constant.hpp"
#include "sdk/qoz/internal/encoding.hpp"

namespace qoz::sdk {

namespace {

RetryDecision replay(std::int64_t delay, std::string_view operation) {
  return {delay, is_retryable_operation(operation)};
}

RetryDecision transport(std::string_view operation) {
  if (in_no_retry_on_io_operations(operation)) return {};
  return replay(0, operation);
}

RetryDecision retry_after(const HeaderMap& header, std::string_view operation) {
  if (header.empty()) return replay(0, operation);
  for (std::string_view name : {std::string_view("Retry-After"), std::string_view("retry-after")}) {
    auto it = header.find(name);
    if (it == header.end()) continue;
    auto parsed = parse_decimal_i64(it->second);
    return replay(parsed.value_or(0), operation);
  }
  return replay(0, operation);
}

}  // namespace

bool is_retryable_operation(std::string_view operation) noexcept {
  return !in_no_replay_operations(operation);
}

RetryDecision decide_retry(const QozError& error, std::int64_t attempt,
                           std::int64_t max_retry_count, std::string_view operation,
                           const std::set<std::string, std::less<>>& retryable_conflict_ecs) {
  if (attempt >= max_retry_count) return {};
  if (const auto* c = error.client()) {
    if (c->cause && (c->cause->kind == QozErrorCause::Kind::http_request ||
                     c->cause->kind == QozErrorCause::Kind::io)) {
      return transport(operation);
    }
    return {};
  }
  const auto& s = *error.server();
  switch (s.status_code) {
    case 408: return transport(operation);
    case 409:
      if (!retryable_conflict_ecs.empty() && retryable_conflict_ecs.contains(s.ec)) {
        return replay(0, operation);
      }
      return {};
    case 429:
    case 503: return retry_after(s.header, operation);
    default: break;
  }
  if (s.status_code >= 500) return replay(0, operation);
  return {};
}

bool is_high_latency(std::int64_t threshold_kb, std::uint64_t cost_ms, std::int64_t bytes,
                     std::string_view operation) noexcept {
  return threshold_kb > 0 && cost_ms > 500 && bytes > 0 && bytes / 1024 < threshold_kb &&
         (operation == "GetObjectToFile" || in_upload_operations(operation));
}

std::chrono::milliseconds retry_wait(std::uint32_t attempt, std::int64_t hint_secs) noexcept {
  const std::int64_t backoff = attempt >= 7 ? 10'000 : std::min<std::int64_t>(100LL << attempt, 10'000);
  const std::int64_t hint = std::clamp<std::int64_t>(hint_secs, 0, kMaxRetryAfter.count()) * 1000;
  return std::chrono::milliseconds(std::max(backoff, hint));
}

boost::asio::awaitable<void> sleep_before_retry(std::uint32_t attempt, std::int64_t hint_secs) {
  co_await base::sleep_for(retry_wait(attempt, hint_secs));
}

}  // namespace qoz::sdk
