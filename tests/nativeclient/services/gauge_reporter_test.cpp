#include "nativeclient/services/gauge_reporter.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/runtime.hpp"
#include "base/virtual_clock.hpp"
#include "recording_metrics.hpp"

namespace qoz::nc {
namespace {

using testing::RecordingMetrics;
using namespace std::chrono_literals;

class FixedCache final : public CacheLevelSource {
 public:
  explicit FixedCache(std::string root) : root_(std::move(root)) {}
  boost::asio::awaitable<std::int64_t> accounted_bytes() override { co_return 777; }
  std::string root_folder() const override { return root_; }

 private:
  std::string root_;
};

struct ReporterFixture {
  // The runtime outlives the clock: a sleeper still parked when the clock goes is failed onto the
  // runtime's executor, which must still exist then.
  base::Runtime runtime{{.worker_threads = 2, .name = "gauge"}};
  base::VirtualClock vclock;
  base::ScopedClock use{vclock};
  std::shared_ptr<RecordingMetrics> sink = std::make_shared<RecordingMetrics>();
  std::shared_ptr<QuotaLimiter> temp = QuotaLimiter::create(1000);
  std::shared_ptr<QuotaLimiter> buffers = QuotaLimiter::create(0);

  std::unique_ptr<GaugeReporter> start(std::optional<std::string> temp_folder, std::shared_ptr<CacheLevelSource> cache) {
    auto reporter = std::make_unique<GaugeReporter>(runtime.executor(), runtime.blocking_executor(),
                                                    GaugeReporterInputs{temp_folder, temp, buffers, sink, cache});
    EXPECT_TRUE(vclock.wait_for_sleepers(1));
    return reporter;
  }
  void stop(GaugeReporter& reporter) { ASSERT_TRUE(runtime.block_on(reporter.stop_and_join())); }
};

TEST(GaugeReporter, FirstReportAfterThirtySecondsWithFourGaugesWhenNoFolders) {
  ReporterFixture f;
  ASSERT_TRUE(f.temp->try_acquire(300));
  auto reporter = f.start(std::nullopt, nullptr);
  f.vclock.advance(29s);
  EXPECT_TRUE(f.sink->calls().empty());
  f.vclock.advance(1s);
  ASSERT_TRUE(f.sink->wait_for_calls(4));
  ASSERT_TRUE(f.vclock.wait_for_sleepers(1));  // back to waiting for the next tick
  EXPECT_EQ(f.sink->names(), (std::vector<std::string>{"qozclient.temp.file.quota.size",
                                                       "qozclient.temp.file.quota.wait.count",
                                                       "qozclient.used.buffer.size",
                                                       "qozclient.buffer.quota.wait.count"}));
  EXPECT_EQ(f.sink->calls()[0].value, "300");
  EXPECT_TRUE(f.sink->calls()[0].labels.empty());
  f.vclock.advance(30s);
  ASSERT_TRUE(f.sink->wait_for_calls(8));
  f.stop(*reporter);
}

TEST(GaugeReporter, FolderGaugesMeasureDiskAndMissingFolderReportsZero) {
  const auto root = std::filesystem::temp_directory_path() / ("nc-gauge-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "cache");
  std::ofstream(root / "cache" / "block") << std::string(123, 'x');
  ReporterFixture f;
  auto reporter = f.start((root / "missing-temp").string(), std::make_shared<FixedCache>((root / "cache").string()));
  f.vclock.advance(30s);
  ASSERT_TRUE(f.sink->wait_for_calls(7));
  auto calls = f.sink->calls();
  std::vector<std::string> names;
  for (const auto& c : calls) names.push_back(c.name + "=" + c.value);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "qozclient.temp.file.quota.size=0", "qozclient.temp.file.quota.wait.count=0",
                       "qozclient.temp.file.real.size=0", "qozclient.used.buffer.size=0",
                       "qozclient.buffer.quota.wait.count=0", "qozclient.cache.file.quota.size=777",
                       "qozclient.cache.file.real.size=123"}));
  f.stop(*reporter);
  std::filesystem::remove_all(root);
}

TEST(GaugeReporter, StopBeforeTheFirstTickWritesNothing) {
  ReporterFixture f;
  auto reporter = f.start(std::nullopt, nullptr);
  f.stop(*reporter);
  f.stop(*reporter);  // idempotent
  f.vclock.advance(60s);
  EXPECT_TRUE(f.sink->calls().empty());
}

}  // namespace
}  // namespace qoz::nc

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>

namespace qoz::nc {
namespace {

// The blocking pool is held busy, so the temp-folder walk waits there; stopping the reporter
// meanwhile ends it at once without that walk's gauge, and the walk's late result is dropped.
TEST(GaugeReporterStop, StopDuringAFolderWalkEndsWithoutItsGauge) {
  base::Runtime runtime{{.worker_threads = 2, .name = "gauge"}};  // outlives the clock
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  boost::asio::thread_pool busy_pool(1);
  std::promise<void> release;
  boost::asio::post(busy_pool, [done = release.get_future().share()] { done.wait(); });
  auto sink = std::make_shared<testing::RecordingMetrics>();
  auto reporter = std::make_unique<GaugeReporter>(
      runtime.executor(), busy_pool.get_executor(),
      GaugeReporterInputs{std::string("/nonexistent-nc-gauge-folder"), QuotaLimiter::create(0), QuotaLimiter::create(0), sink, nullptr});
  ASSERT_TRUE(vclock.wait_for_sleepers(1));
  vclock.advance(30s);
  ASSERT_TRUE(sink->wait_for_calls(2));  // the quota pair; the walk is queued behind the busy job
  ASSERT_TRUE(runtime.block_on(reporter->stop_and_join()));
  release.set_value();
  busy_pool.join();
  EXPECT_EQ(sink->names(), (std::vector<std::string>{"qozclient.temp.file.quota.size",
                                                     "qozclient.temp.file.quota.wait.count"}));
}

}  // namespace
}  // namespace qoz::nc
