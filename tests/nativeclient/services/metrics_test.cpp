#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/virtual_clock.hpp"
#include "nativeclient/services/metrics_sink.hpp"
#include "nativeclient/services/transfer_metrics.hpp"
#include "recording_metrics.hpp"
#include "tests/base/toolkit_test_support.hpp"

namespace qoz::nc {
namespace {

using testing::RecordingMetrics;

TEST(TransferMetrics, SizeClassBoundsAreInclusive) {
  struct Case {
    std::int64_t bytes;
    const char* read;
  };
  for (const auto& c : {Case{0, "uniclient.read.latency.8kb"}, Case{8192, "uniclient.read.latency.8kb"},
                        Case{8193, "uniclient.read.latency.64kb"}, Case{65536, "uniclient.read.latency.64kb"},
                        Case{65537, "uniclient.read.latency.256kb"}, Case{262144, "uniclient.read.latency.256kb"},
                        Case{1048576, "uniclient.read.latency.1mb"}, Case{4194304, "uniclient.read.latency.4mb"},
                        Case{5000000, "uniclient.read.latency.16mb"}, Case{16777216, "uniclient.read.latency.16mb"},
                        Case{67108864, "uniclient.read.latency.64mb"},
                        Case{67108865, "uniclient.read.latency.beyond_64mb"}}) {
    EXPECT_EQ(transfer_latency_metric(c.bytes, false), c.read) << c.bytes;
  }
  EXPECT_EQ(transfer_latency_metric(5000000, true), "uniclient.write.latency.16mb");
}

TEST(TransferMetrics, RecordsTrafficThenLatency) {
  base::testing::Loop loop;  // outlives the clock, which fails any sleeper left onto it
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  RecordingMetrics sink;
  const std::int64_t start = wall_clock_ms();
  vclock.advance(std::chrono::milliseconds(250));
  auto task = loop.spawn(record_transfer_metrics(sink, "get_object", "b1", start, 300000, false, true));
  ASSERT_TRUE(loop.finish(task));
  auto calls = sink.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "uniclient.req.traffic");
  EXPECT_EQ(calls[0].value, "300000");
  EXPECT_EQ(calls[0].labels, (std::vector<std::pair<std::string, std::string>>{{"action", "get_object"}, {"bucket", "b1"}}));
  EXPECT_EQ(calls[1].name, "uniclient.read.latency.1mb");
  EXPECT_EQ(calls[1].value, "250");

  struct Case {
    std::int64_t bytes;
    bool traffic;
    std::vector<std::string> names;
  };
  for (const auto& c : {Case{-1, true, {}}, Case{0, true, {"uniclient.write.latency.8kb"}},
                        Case{4096, false, {"uniclient.write.latency.8kb"}}}) {
    sink.clear();
    auto t = loop.spawn(record_transfer_metrics(sink, "put_object", "b", start, c.bytes, true, c.traffic));
    ASSERT_TRUE(loop.finish(t));
    EXPECT_EQ(sink.names(), c.names) << c.bytes;
  }
}

TEST(MetricsSinks, TheSinkCompletesAtOnceAndRecordsNothing) {
  base::testing::Loop loop;
  base::log::LogCapture capture("trace");
  auto sink = std::make_shared<NoopMetrics>();
  auto task = loop.spawn([](std::shared_ptr<MetricsSink> s) -> boost::asio::awaitable<void> {
    const MetricLabel labels[] = {{"bucket", "b1"}};
    co_await s->counter("qozclient.create.file.failed", 1, labels);
    co_await s->histogram("uniclient.req.latency", -3, labels);
    co_await s->gauge("qozclient.used.buffer.size", "42", {});
  }(sink));
  ASSERT_TRUE(loop.finish(task));
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace qoz::nc
