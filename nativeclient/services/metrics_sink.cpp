#include "nativeclient/services/metrics_sink.hpp"

#include <string>

#include <fmt/format.h>

#include "base/log.hpp"

namespace qoz::nc {
namespace {

std::string labels_text(MetricLabels labels) {
  std::string text;
  for (const auto& [name, value] : labels) {
    if (!text.empty()) text += ',';
    fmt::format_to(std::back_inserter(text), "{}={}", name, value);
  }
  return text;
}

}  // namespace

boost::asio::awaitable<void> NoopMetrics::counter(std::string_view, std::uint64_t, MetricLabels) { co_return; }
boost::asio::awaitable<void> NoopMetrics::histogram(std::string_view, std::int64_t, MetricLabels) { co_return; }
boost::asio::awaitable<void> NoopMetrics::gauge(std::string_view, std::string_view, MetricLabels) { co_return; }

boost::asio::awaitable<void> LogLineMetrics::counter(std::string_view name, std::uint64_t value, MetricLabels labels) {
  QLOG(debug, kTarget, "counter", base::log::kv("name", name), base::log::kv("value", value),
       base::log::kv("labels", labels_text(labels)));
  co_return;
}

boost::asio::awaitable<void> LogLineMetrics::histogram(std::string_view name, std::int64_t value, MetricLabels labels) {
  QLOG(debug, kTarget, "histogram", base::log::kv("name", name), base::log::kv("value", value),
       base::log::kv("labels", labels_text(labels)));
  co_return;
}

boost::asio::awaitable<void> LogLineMetrics::gauge(std::string_view name, std::string_view value, MetricLabels labels) {
  QLOG(debug, kTarget, "gauge", base::log::kv("name", name), base::log::kv("value", value),
       base::log::kv("labels", labels_text(labels)));
  co_return;
}

std::shared_ptr<MetricsSink> make_metrics_sink(bool metrics_enabled) {
  if (metrics_enabled) return std::make_shared<LogLineMetrics>();
  return std::make_shared<NoopMetrics>();
}

boost::asio::awaitable<void> count_local_file_failure(MetricsSink& sink, std::string_view name, std::string_view bucket) {
  const MetricLabel labels[] = {{"bucket", bucket}};
  co_await sink.counter(name, 1, labels);
}

}  // namespace qoz::nc
