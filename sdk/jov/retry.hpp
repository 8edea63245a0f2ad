// Retry classification and exponential back-off of the request loop.
#pragma once

#include <chrono>
#include <cstdint>

#include "sdk/jov/config.hpp"
#include "sdk/jov/error.hpp"

namespace qoz::jov {

// base_delay × 2^retry (retry 0 is the first retry), saturating, capped at max_delay; no jitter.
std::chrono::nanoseconds retry_delay(const JovRetryConfig& config, std::uint32_t retry) noexcept;

// Time-outs and failures to connect; server answers of 408, 429, 500, 502 and 503.
bool is_retryable_jov_error(const JovSdkError& error) noexcept;

}  // namespace qoz::jov
