// MetricsSink: the one channel through which the native client reports metrics. Counters
// (outcomes, bytes, local-file failures), histograms (latencies in milliseconds) and gauges (levels
// reported periodically, as decimal text). One sink per client, shared by every stream and task,
// called from many threads at once; each caller awaits the returned completion before it goes on.
// The caller lends names, values and labels until the completion; a sink keeps no reference.
//
// The one sink built here is NoopMetrics: it records nothing and never suspends its caller. It
// serves both positions of the client's metrics switch, since the sink the file-system core would
// install with the switch on discards everything as well; a recording sink fits behind the
// interface without a change to any caller.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace qoz::nc {

using MetricLabel = std::pair<std::string_view, std::string_view>;
using MetricLabels = std::span<const MetricLabel>;

class MetricsSink {
 public:
  virtual ~MetricsSink() = default;
  virtual boost::asio::awaitable<void> counter(std::string_view name, std::uint64_t value, MetricLabels labels) = 0;
  virtual boost::asio::awaitable<void> histogram(std::string_view name, std::int64_t value, MetricLabels labels) = 0;
  virtual boost::asio::awaitable<void> gauge(std::string_view name, std::string_view value, MetricLabels labels) = 0;
};

class NoopMetrics final : public MetricsSink {
 public:
  boost::asio::awaitable<void> counter(std::string_view, std::uint64_t, MetricLabels) override;
  boost::asio::awaitable<void> histogram(std::string_view, std::int64_t, MetricLabels) override;
  boost::asio::awaitable<void> gauge(std::string_view, std::string_view, MetricLabels) override;
};

// Counts one local-file failure ("qozclient.create.file.failed", "qozclient.open.file.failed",
// "qozclient.read.file.failed", "qozclient.write.file.failed", "qozclient.delete.file.failed")
// under the label bucket.
boost::asio::awaitable<void> count_local_file_failure(MetricsSink& sink, std::string_view name,
                                                      std::string_view bucket);

}  // namespace qoz::nc
