#include "nativeclient/services/metrics_sink.hpp"

namespace qoz::nc {

boost::asio::awaitable<void> NoopMetrics::counter(std::string_view, std::uint64_t, MetricLabels) { co_return; }
boost::asio::awaitable<void> NoopMetrics::histogram(std::string_view, std::int64_t, MetricLabels) { co_return; }
boost::asio::awaitable<void> NoopMetrics::gauge(std::string_view, std::string_view, MetricLabels) { co_return; }

boost::asio::awaitable<void> count_local_file_failure(MetricsSink& sink, std::string_view name, std::string_view bucket) {
  const MetricLabel labels[] = {{"bucket", bucket}};
  co_await sink.counter(name, 1, labels);
}

}  // namespace qoz::nc
