#include "core/dispatcher/backend_wait.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/virtual_clock.hpp"
#include "tests/base/toolkit_test_support.hpp"

namespace qoz::fs {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

struct BackendWaitFixture : ::testing::Test {
  // The loop outlives the clock: a sleeper still parked when the clock goes is failed onto the
  // loop's executor, which must still exist then.
  base::testing::Loop loop;
  base::VirtualClock vclock;
  base::ScopedClock use{vclock};
  base::log::LogCapture capture{"info"};

  // A backend call that ends after `d` with `value`, or throws (a dropped task).
  std::expected<int, FsError> run(std::chrono::milliseconds d, bool panic = false) {
    auto call = loop.spawn([](std::chrono::milliseconds d, bool panic) -> awaitable<int> {
      co_await base::sleep_for(d);
      if (panic) throw std::runtime_error("gone");
      co_return 7;
    }(d, panic));
    auto wait = loop.spawn(wait_backend_call("SeqWrite::async_flush", 3, 4, std::move(call)));
    loop.settle();
    for (auto t = 0ms; t < d; t += 100ms) {
      vclock.advance(100ms);
      loop.settle();
    }
    return loop.finish(wait).value();
  }
};

TEST_F(BackendWaitFixture, QuickCallsLeaveNoTrace) {
  EXPECT_EQ(run(29900ms).value(), 7);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(inflight_call_count(), 0u);
}

TEST_F(BackendWaitFixture, SlowCallsWarnEveryThirtySecondsAndSummarise) {
  EXPECT_EQ(run(95000ms).value(), 7);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].field("elapsed_ms"), "30000");
  EXPECT_EQ(events[2].field("elapsed_ms"), "90000");
  EXPECT_EQ(events[3].message, "backend wait finished");
  EXPECT_EQ(events[3].field("outcome"), "completed");
  EXPECT_EQ(events[3].field("elapsed_ms"), "95000");
}

TEST_F(BackendWaitFixture, DroppedTaskIsEioWithASummary) {
  auto result = run(1000ms, /*panic=*/true);
  EXPECT_EQ(result.error(), FsError::errno_value(err::eio));
  auto events = capture.with_target("qoz_fuse_lite::fuse_dispatcher::core_wait");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("outcome"), "dropped");
}

TEST_F(BackendWaitFixture, AbandonedWaitLeavesTheRegistry) {
  auto call = loop.spawn([]() -> awaitable<int> {
    co_await base::sleep_for(std::chrono::hours(1));
    co_return 1;
  }());
  auto wait = loop.spawn(wait_backend_call("SeqWrite::async_close", 1, 2, std::move(call)));
  loop.settle();
  EXPECT_EQ(inflight_call_count(), 1u);
  wait.abort();
  loop.settle();
  EXPECT_EQ(inflight_call_count(), 0u);
  EXPECT_TRUE(capture.events().empty());
}

TEST(InflightRegistry, NamesAndNumbers) {
  std::optional<InflightCall> seen;
  std::uint64_t a = 0, b = 0;
  std::thread t([&] {
    a = register_inflight_call("x", 1, 2);
    b = register_inflight_call("y", 3, 4);
    seen = inflight_call(a);
  });
  t.join();
  EXPECT_NE(a, b);
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->thread_name.empty());
  unregister_inflight_call(a);
  unregister_inflight_call(b);
}

}  // namespace
}  // namespace qoz::fs
