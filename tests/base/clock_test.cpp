#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/interval.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "base/virtual_clock.hpp"
#include "toolkit_test_support.hpp"

namespace qoz::base {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

TEST(Clock, RealClockIsTheDefaultAndSleeps) {
  EXPECT_EQ(&clock(), &real_clock());
  testing::Loop loop;
  const auto before = steady_now();
  auto task = loop.spawn(sleep_for(1ms));
  while (!task.is_finished()) loop.settle();
  EXPECT_GE(steady_now() - before, 1ms);
}

TEST(Clock, ScopedClockInstallsAndRestores) {
  VirtualClock outer_clock;
  {
    ScopedClock outer(outer_clock);
    EXPECT_EQ(&clock(), &outer_clock);
    VirtualClock inner_clock;
    {
      ScopedClock inner(inner_clock);
      EXPECT_EQ(&clock(), &inner_clock);
    }
    EXPECT_EQ(&clock(), &outer_clock);
  }
  EXPECT_EQ(&clock(), &real_clock());
}

TEST(VirtualClock, TimeMovesOnlyWhenAdvanced) {
  const SystemTime wall_start = SystemTime(std::chrono::seconds(1'000'000));
  VirtualClock vclock(SteadyTime(1h), wall_start);
  ScopedClock use(vclock);
  EXPECT_EQ(steady_now(), SteadyTime(1h));
  vclock.advance(90s);
  EXPECT_EQ(steady_now(), SteadyTime(1h + 90s));
  EXPECT_EQ(system_now(), wall_start + 90s);
}

TEST(VirtualClock, SleepCompletesOnlyWhenItsTimeHasCome) {
  testing::Loop loop;
  VirtualClock vclock;
  ScopedClock use(vclock);
  auto task = loop.spawn(sleep_for(10min));
  loop.settle();
  EXPECT_EQ(vclock.sleepers(), 1u);
  vclock.advance(10min - 1ns);
  loop.settle();
  EXPECT_FALSE(task.is_finished());
  vclock.advance(1ns);
  EXPECT_TRUE(loop.finish(task));
  EXPECT_EQ(vclock.sleepers(), 0u);
}

TEST(VirtualClock, DueSleepersFireInDeadlineOrder) {
  testing::Loop loop;
  VirtualClock vclock;
  ScopedClock use(vclock);
  std::vector<int> order;
  std::vector<JoinHandle<void>> tasks;
  for (int seconds : {30, 10, 20, 10}) {
    tasks.push_back(loop.spawn([](int s, std::vector<int>& out) -> awaitable<void> {
      co_await sleep_for(std::chrono::seconds(s));
      out.push_back(s);
    }(seconds, order)));
  }
  loop.settle();
  EXPECT_EQ(vclock.next_deadline(), steady_now() + 10s);
  vclock.advance(25s);
  loop.settle();
  EXPECT_EQ(order, (std::vector<int>{10, 10, 20}));
  vclock.advance(5s);
  loop.settle();
  EXPECT_EQ(order, (std::vector<int>{10, 10, 20, 30}));
}

TEST(VirtualClock, CancelledSleepLeavesNoTimer) {
  testing::Loop loop;
  VirtualClock vclock;
  ScopedClock use(vclock);
  auto task = loop.spawn(sleep_for(1h));
  loop.settle();
  EXPECT_EQ(vclock.sleepers(), 1u);
  task.abort();
  EXPECT_EQ(loop.finish(task).error(), TaskError::cancelled);
  EXPECT_EQ(vclock.sleepers(), 0u);
}

TEST(VirtualClock, DrivesTimersOfTasksOnTheRuntime) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 1, .name = "vclock-test"});  // outlives the clock
  VirtualClock vclock;
  ScopedClock use(vclock);
  auto waited = runtime.spawn([]() -> awaitable<Duration> {
    const auto start = steady_now();
    co_await sleep_for(30s);
    co_return steady_now() - start;
  }());
  ASSERT_TRUE(vclock.wait_for_sleepers(1));
  vclock.advance(30s);
  EXPECT_EQ(waited.join_blocking().value(), 30s);
}

TEST(VirtualClock, WaitForNoSleepersSeesFiredAndCancelledSleeps) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 1, .name = "vclock-none"});  // outlives the clock
  VirtualClock vclock;
  ScopedClock use(vclock);
  auto fired = runtime.spawn(sleep_for(10s));
  auto cancelled = runtime.spawn(sleep_for(1h));
  ASSERT_TRUE(vclock.wait_for_sleepers(2));
  EXPECT_FALSE(vclock.wait_for_no_sleepers(std::chrono::milliseconds(1)));
  vclock.advance(10s);
  EXPECT_TRUE(fired.join_blocking().has_value());
  cancelled.abort();
  EXPECT_TRUE(vclock.wait_for_no_sleepers());
  EXPECT_EQ(vclock.sleepers(), 0u);
}

TEST(VirtualClock, WaitUntilWakesForSleepersAndForWatchedConditions) {
  VirtualClock vclock;
  std::atomic<bool> flag{false};
  std::thread setter([&] {
    flag.store(true);
    vclock.wake_watchers();
  });
  EXPECT_TRUE(vclock.wait_until([&](std::size_t) { return flag.load(); }));
  setter.join();
  EXPECT_FALSE(vclock.wait_until([](std::size_t sleepers) { return sleepers > 0; }, std::chrono::milliseconds(1)));
}

// Ticks `count` times and records each tick's scheduled time relative to `origin`.
awaitable<void> tick_times(Interval& interval, int count, SteadyTime origin, std::vector<Duration>& out) {
  for (int i = 0; i < count; ++i) out.push_back(co_await interval.tick() - origin);
}

struct MissedTickCase {
  MissedTick behaviour;
  std::vector<Duration> ticks_after_stall;  // ticks taken at t=35s, after a stall since t=0
  Duration next_after_those;
};

class IntervalMissedTicks : public ::testing::TestWithParam<MissedTickCase> {};

TEST_P(IntervalMissedTicks, CatchUpFollowsTheBehaviour) {
  testing::Loop loop;
  VirtualClock vclock;
  ScopedClock use(vclock);
  const SteadyTime origin = steady_now();
  Interval interval(steady_now(), 10s, GetParam().behaviour);
  std::vector<Duration> ticks;
  auto first = loop.spawn(tick_times(interval, 1, origin, ticks));
  ASSERT_TRUE(loop.finish(first));
  EXPECT_EQ(ticks, (std::vector<Duration>{0s}));  // the first tick is immediate

  vclock.advance(35s);  // the ticker was busy: ticks at 10, 20 and 30 were missed
  ticks.clear();
  const int immediate = static_cast<int>(GetParam().ticks_after_stall.size());
  auto catch_up = loop.spawn(tick_times(interval, immediate, origin, ticks));
  ASSERT_TRUE(loop.finish(catch_up));
  EXPECT_EQ(ticks, GetParam().ticks_after_stall);
  EXPECT_EQ(interval.next_tick() - origin, GetParam().next_after_those);

  ticks.clear();
  auto next = loop.spawn(tick_times(interval, 1, origin, ticks));
  loop.settle();
  EXPECT_FALSE(next.is_finished());
  vclock.advance(GetParam().next_after_those - 35s);
  ASSERT_TRUE(loop.finish(next));
  EXPECT_EQ(ticks, (std::vector<Duration>{GetParam().next_after_those}));
}

INSTANTIATE_TEST_SUITE_P(Behaviours, IntervalMissedTicks,
                         ::testing::Values(MissedTickCase{MissedTick::burst, {10s, 20s, 30s}, 40s},
                                           MissedTickCase{MissedTick::delay, {10s}, 45s},
                                           MissedTickCase{MissedTick::skip, {10s}, 40s}));

TEST(Interval, OnTimeTicksKeepThePeriod) {
  testing::Loop loop;
  VirtualClock vclock;
  ScopedClock use(vclock);
  const SteadyTime origin = steady_now();
  Interval interval(steady_now(), 10s, MissedTick::delay);
  std::vector<Duration> ticks;
  auto task = loop.spawn(tick_times(interval, 4, origin, ticks));
  for (int i = 0; i < 3; ++i) {
    loop.settle();
    vclock.advance(10s);
  }
  ASSERT_TRUE(loop.finish(task));
  EXPECT_EQ(ticks, (std::vector<Duration>{0s, 10s, 20s, 30s}));
}

TEST(Interval, CancelledTickKeepsTheSchedule) {
  testing::Loop loop;
  VirtualClock vclock;
  ScopedClock use(vclock);
  const SteadyTime origin = steady_now();
  Interval interval(origin + 10s, 10s);
  std::vector<Duration> ticks;
  auto cancelled = loop.spawn(tick_times(interval, 1, origin, ticks));
  loop.settle();
  cancelled.abort();
  EXPECT_EQ(loop.finish(cancelled).error(), TaskError::cancelled);
  vclock.advance(10s);
  auto task = loop.spawn(tick_times(interval, 1, origin, ticks));
  ASSERT_TRUE(loop.finish(task));
  EXPECT_EQ(ticks, (std::vector<Duration>{10s}));
}

}  // namespace
}  // namespace qoz::base
