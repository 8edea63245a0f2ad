// Traffic and latency of data transfers: bytes in "uniclient.req.traffic" and the duration in one
// of sixteen histograms "uniclient.{read|write}.latency.{class}", by direction and size class.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nativeclient/services/metrics_sink.hpp"

namespace qoz::nc {

// Wall-clock milliseconds since the Unix epoch on the current clock (virtual in tests).
std::int64_t wall_clock_ms();

// The histogram name for a transfer of `bytes` in that direction: classes "8kb", "64kb", "256kb",
// "1mb", "4mb", "16mb", "64mb" or "beyond_64mb" (upper bounds inclusive).
std::string_view transfer_latency_metric(std::int64_t bytes, bool is_write) noexcept;

// Negative `bytes` records nothing. Traffic only when asked and bytes > 0; the latency runs from
// `start_ms` to the clock read after the traffic counter completed.
boost::asio::awaitable<void> record_transfer_metrics(MetricsSink& sink, std::string_view action,
                                                     std::string_view bucket, std::int64_t start_ms,
                                                     std::int64_t bytes, bool is_write, bool record_traffic);

}  // namespace qoz::nc
