// GaugeReporter: one background task per client that, every 30 seconds (first report 30 seconds
// after start; a late report delays the schedule, never bursts), writes the levels of the client's
// local resources to its MetricsSink, in this order:
//   "qozclient.temp.file.quota.size", "qozclient.temp.file.quota.wait.count",
//   "qozclient.temp.file.real.size" (only with a temp folder; 0 when the walk fails),
//   "qozclient.used.buffer.size", "qozclient.buffer.quota.wait.count",
//   "qozclient.cache.file.quota.size", "qozclient.cache.file.real.size" (only with a read cache).
// Folder walks run one at a time on the blocking pool, raced against stop(): a stop during a walk
// ends the task at once and the walk's result is dropped when it finishes. Logs nothing.
//
// Ownership: the reporter owns its task (kept join handle); stop_and_join() ends it. The task holds
// shared references to the limiters, the sink and the cache source until it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/notify.hpp"
#include "base/task.hpp"
#include "nativeclient/services/metrics_sink.hpp"
#include "nativeclient/services/quota_limiter.hpp"

namespace qoz::nc {

// What the reporter reads of the read cache: the byte total of its index and its root folder.
class CacheLevelSource {
 public:
  virtual ~CacheLevelSource() = default;
  virtual boost::asio::awaitable<std::int64_t> accounted_bytes() = 0;
  virtual std::string root_folder() const = 0;
};

struct GaugeReporterInputs {
  std::optional<std::string> temp_folder;
  std::shared_ptr<QuotaLimiter> temp_limiter;
  std::shared_ptr<QuotaLimiter> buffer_limiter;
  std::shared_ptr<MetricsSink> sink;
  std::shared_ptr<CacheLevelSource> cache;  // null: no read cache
};

class GaugeReporter {
 public:
  static constexpr std::chrono::seconds kPeriod{30};

  // Starts the task on `executor`; walks run on `blocking`.
  GaugeReporter(boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking,
                GaugeReporterInputs inputs);
  ~GaugeReporter();
  GaugeReporter(const GaugeReporter&) = delete;
  GaugeReporter& operator=(const GaugeReporter&) = delete;

  // Stops the task and waits until it has ended. Idempotent.
  boost::asio::awaitable<void> stop_and_join();

 private:
  struct Stop {
    std::atomic<bool> requested{false};
    base::Notify notify;
  };
  static boost::asio::awaitable<void> run(std::shared_ptr<Stop> stop, boost::asio::any_io_executor blocking,
                                          GaugeReporterInputs inputs);

  std::shared_ptr<Stop> stop_;
  base::JoinHandle<void> task_;
};

}  // namespace qoz::nc
