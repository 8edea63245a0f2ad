#include "nativeclient/services/gauge_reporter.hpp"

#include <fmt/format.h>

#include "base/interval.hpp"
#include "base/race.hpp"
#include "nativeclient/services/blocking.hpp"
#include "nativeclient/services/local_folder.hpp"

namespace qoz::nc {
namespace {

// Completes when stop is requested (also when it was requested before).
boost::asio::awaitable<void> stopped(base::Notify& notify, const std::atomic<bool>& requested) {
  auto woken = notify.notified();
  if (requested.load()) co_return;
  co_await std::move(woken);
}

boost::asio::awaitable<void> write_gauge(MetricsSink& sink, std::string_view name, std::string value) {
  co_await sink.gauge(name, value, {});
}

}  // namespace

GaugeReporter::GaugeReporter(boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking,
                             GaugeReporterInputs inputs)
    : stop_(std::make_shared<Stop>()),
      task_(base::spawn(executor, run(stop_, std::move(blocking), std::move(inputs)))) {}

GaugeReporter::~GaugeReporter() {
  stop_->requested.store(true);
  stop_->notify.notify_all();
}

boost::asio::awaitable<void> GaugeReporter::stop_and_join() {
  stop_->requested.store(true);
  stop_->notify.notify_all();
  if (task_.valid()) (void)co_await task_.join();
}

boost::asio::awaitable<void> GaugeReporter::run(std::shared_ptr<Stop> stop, boost::asio::any_io_executor blocking,
                                                GaugeReporterInputs in) {
  base::Interval ticks(base::steady_now() + kPeriod, kPeriod, base::MissedTick::delay);
  // A folder walk raced against stop: nothing when stopped (the walk's result is dropped).
  auto measure = [&](std::string folder) -> boost::asio::awaitable<std::optional<std::uint64_t>> {
    auto job = spawn_blocking(blocking, [folder = std::move(folder)] { return folder_size(folder); });
    auto outcome = co_await base::race(job.join(), stopped(stop->notify, stop->requested));
    if (outcome.index() == 1) co_return std::nullopt;
    auto& joined = std::get<0>(outcome);
    if (!joined) co_return std::nullopt;  // the job was lost: no gauge this time
    co_return joined->value_or(0);
  };
  for (;;) {
    if (stop->requested.load()) co_return;
    auto which = co_await base::race(stopped(stop->notify, stop->requested), ticks.tick());
    if (which.index() == 0 || stop->requested.load()) co_return;

    {
      std::string value = fmt::format("{}", in.temp_limiter->used());
      co_await write_gauge(*in.sink, "qozclient.temp.file.quota.size", std::move(value));
    }
    {
      std::string value = fmt::format("{}", static_cast<std::int32_t>(in.temp_limiter->wait_count()));
      co_await write_gauge(*in.sink, "qozclient.temp.file.quota.wait.count", std::move(value));
    }
    if (in.temp_folder) {
      if (stop->requested.load()) co_return;
      std::string folder = *in.temp_folder;
      auto size = co_await measure(std::move(folder));
      if (stop->requested.load()) co_return;
      if (size) {
        std::string value = fmt::format("{}", *size);
        co_await write_gauge(*in.sink, "qozclient.temp.file.real.size", std::move(value));
      }
    }
    {
      std::string value = fmt::format("{}", in.buffer_limiter->used());
      co_await write_gauge(*in.sink, "qozclient.used.buffer.size", std::move(value));
    }
    {
      std::string value = fmt::format("{}", static_cast<std::int32_t>(in.buffer_limiter->wait_count()));
      co_await write_gauge(*in.sink, "qozclient.buffer.quota.wait.count", std::move(value));
    }
    if (in.cache) {
      const std::int64_t total = co_await in.cache->accounted_bytes();
      {
        std::string value = fmt::format("{}", total);
        co_await write_gauge(*in.sink, "qozclient.cache.file.quota.size", std::move(value));
      }
      if (stop->requested.load()) co_return;
      std::string folder = in.cache->root_folder();
      auto size = co_await measure(std::move(folder));
      if (stop->requested.load()) co_return;
      if (size) {
        std::string value = fmt::format("{}", *size);
        co_await write_gauge(*in.sink, "qozclient.cache.file.real.size", std::move(value));
      }
    }
  }
}

}  // namespace qoz::nc
