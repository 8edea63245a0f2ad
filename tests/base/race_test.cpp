#include "base/race.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/mutex.hpp"
#include "base/notify.hpp"
#include "base/task.hpp"
#include "base/timeout.hpp"
#include "base/virtual_clock.hpp"
#include "toolkit_test_support.hpp"

namespace qoz::base {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

awaitable<int> ready(int value) { co_return value; }

awaitable<std::string> ready_text(std::string value) { co_return value; }

struct Flag {
  bool& set;
  ~Flag() { set = true; }
};

// Waits on `notify` forever; sets `unwound` when its frame unwinds.
awaitable<int> wait_forever(Notify& notify, bool& unwound) {
  Flag flag{unwound};
  co_await notify.notified();
  co_return -1;
}

TEST(Race, FirstToFinishWinsAndTheLoserUnwinds) {
  testing::Loop loop;
  Notify never;
  bool unwound = false;
  auto task = loop.spawn([](Notify& n, bool& u) -> awaitable<std::size_t> {
    auto outcome = co_await race(wait_forever(n, u), ready_text("fast"));
    EXPECT_EQ(std::get<1>(outcome), "fast");
    co_return outcome.index();
  }(never, unwound));
  EXPECT_EQ(loop.finish(task).value(), 1u);
  EXPECT_TRUE(unwound);
  // The loser's wait was withdrawn: a later notification is stored, not swallowed by it.
  never.notify_one();
  bool unused = false;
  auto again = loop.spawn(wait_forever(never, unused));
  EXPECT_EQ(loop.finish(again).value(), -1);
}

TEST(Race, StartsInRandomOrderSoNeitherSideIsFavoured) {
  testing::Loop loop;
  int first_wins = 0;
  int second_wins = 0;
  for (int i = 0; i < 200; ++i) {
    auto task = loop.spawn([]() -> awaitable<std::size_t> {
      auto outcome = co_await race(ready(1), ready(2));
      co_return outcome.index();
    }());
    (loop.finish(task).value() == 0 ? first_wins : second_wins)++;
  }
  EXPECT_GT(first_wins, 0);
  EXPECT_GT(second_wins, 0);
}

TEST(Race, WinnersExceptionPropagates) {
  testing::Loop loop;
  Notify never;
  bool unwound = false;
  auto task = loop.spawn([](Notify& n, bool& u) -> awaitable<void> {
    co_await race(wait_forever(n, u), []() -> awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    }());
  }(never, unwound));
  EXPECT_EQ(loop.finish(task).error(), TaskError::panicked);
  EXPECT_TRUE(unwound);
}

TEST(Race, AbortingTheRacerCancelsBothSides) {
  testing::Loop loop;
  Notify never;
  bool first = false;
  bool second = false;
  auto task = loop.spawn([](Notify& n, bool& a, bool& b) -> awaitable<void> {
    co_await race(wait_forever(n, a), wait_forever(n, b));
  }(never, first, second));
  loop.settle();
  task.abort();
  EXPECT_EQ(loop.finish(task).error(), TaskError::cancelled);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
}

TEST(Timeout, ValueArrivesInTime) {
  testing::Loop loop;
  VirtualClock vclock;
  ScopedClock use(vclock);
  auto task = loop.spawn(timeout(ready(5), 1s));
  EXPECT_EQ(loop.finish(task)->value(), 5);
  EXPECT_EQ(vclock.sleepers(), 0u);
}

TEST(Timeout, ElapsesOnVirtualTimeAndReleasesTheQueuedLock) {
  testing::Loop loop;
  VirtualClock vclock;
  ScopedClock use(vclock);
  Mutex mutex;
  auto held = mutex.try_lock();
  auto task = loop.spawn(timeout(mutex.lock(), 30s));
  loop.settle();
  vclock.advance(29s);
  loop.settle();
  EXPECT_FALSE(task.is_finished());
  vclock.advance(1s);
  auto result = loop.finish(task);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), TimeoutError::elapsed);
  // The timed-out waiter left the queue: unlocking frees the mutex instead of handing it to a ghost.
  held.reset();
  EXPECT_FALSE(mutex.is_locked());
}

TEST(Timeout, VoidBody) {
  testing::Loop loop;
  VirtualClock vclock;
  ScopedClock use(vclock);
  auto quick = loop.spawn(timeout(sleep_for(1s), 2s));
  loop.settle();
  vclock.advance(1s);
  EXPECT_TRUE(loop.finish(quick)->has_value());
  auto slow = loop.spawn(timeout(sleep_for(3s), 2s));
  loop.settle();
  vclock.advance(2s);
  EXPECT_EQ(loop.finish(slow)->error(), TimeoutError::elapsed);
  EXPECT_EQ(vclock.sleepers(), 0u);
}

}  // namespace
}  // namespace qoz::base
