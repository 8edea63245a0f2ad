#include "sdk/jov/retry.hpp"

#include <limits>

namespace qoz::jov {

std::chrono::nanoseconds retry_delay(const JovRetryConfig& config, std::uint32_t retry) noexcept {
  using rep = std::chrono::nanoseconds::rep;
  constexpr rep kMax = std::numeric_limits<rep>::max();
  rep d = std::max<rep>(config.base_delay.count(), 0);
  for (std::uint32_t i = 0; i < retry && d != 0; ++i) {
    if (d > kMax / 2) {
      d = kMax;
      break;
    }
    d *= 2;
  }
  return std::min(std::chrono::nanoseconds(d), config.max_delay);
}

bool is_retryable_jov_error(const JovSdkError& error) noexcept {
  if (const JovError* server = error.server()) {
    if (!server->status) return false;
    switch (*server->status) {
      case 408: case 429: case 500: case 502: case 503:
        return true;
      default:
        return false;
    }
  }
  if (const TransportError* http = error.http()) return http->timeout || http->connect;
  return false;
}

}  // namespace qoz::jov
