#include "nativeclient/services/transfer_metrics.hpp"

#include <array>
#include <chrono>

#include "base/clock.hpp"

namespace qoz::nc {
namespace {

struct SizeClass {
  std::int64_t bound;
  std::string_view read;
  std::string_view write;
};

constexpr std::array<SizeClass, 8> kClasses = {{
    {8192, "uniclient.read.latency.8kb", "uniclient.write.latency.8kb"},
    {65536, "uniclient.read.latency.64kb", "uniclient.write.latency.64kb"},
    {262144, "uniclient.read.latency.256kb", "uniclient.write.latency.256kb"},
    {1048576, "uniclient.read.latency.1mb", "uniclient.write.latency.1mb"},
    {4194304, "uniclient.read.latency.4mb", "uniclient.write.latency.4mb"},
    {16777216, "uniclient.read.latency.16mb", "uniclient.write.latency.16mb"},
    {67108864, "uniclient.read.latency.64mb", "uniclient.write.latency.64mb"},
    {INT64_MAX, "uniclient.read.latency.beyond_64mb", "uniclient.write.latency.beyond_64mb"},
}};

const SizeClass& class_of(std::int64_t bytes) noexcept {
  for (const auto& c : kClasses) {
    if (bytes <= c.bound) return c;
  }
  return kClasses.back();
}

}  // namespace

std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::system_now().time_since_epoch()).count();
}

std::string_view transfer_latency_metric(std::int64_t bytes, bool is_write) noexcept {
  const auto& c = class_of(bytes);
  return is_write ? c.write : c.read;
}

boost::asio::awaitable<void> record_transfer_metrics(MetricsSink& sink, std::string_view action,
                                                     std::string_view bucket, std::int64_t start_ms,
                                                     std::int64_t bytes, bool is_write, bool record_traffic) {
  if (bytes < 0) co_return;
  const MetricLabel labels[] = {{"action", action}, {"bucket", bucket}};
  if (bytes > 0 && record_traffic) {
    co_await sink.counter("uniclient.req.traffic", static_cast<std::uint64_t>(bytes), labels);
  }
  const std::int64_t elapsed = wall_clock_ms() - start_ms;
  co_await sink.histogram(transfer_latency_metric(bytes, is_write), elapsed, labels);
}

}  // namespace qoz::nc
