#include "base/race.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <string>

#include "base/mutex.hpp"
#include "base/notify.hpp"
#include "base/race_first.hpp"
#include "base/semaphore.hpp"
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
  // Three sides: the last one wins, both others unwind.
  std::array<bool, 2> losers{};
  auto three = loop.spawn([](Notify& n, std::array<bool, 2>& u) -> awaitable<std::size_t> {
    auto outcome = co_await race(wait_forever(n, u[0]), wait_forever(n, u[1]), ready_text("fast"));
    EXPECT_EQ(std::get<2>(outcome), "fast");
    co_return outcome.index();
  }(never, losers));
  EXPECT_EQ(loop.finish(three).value(), 2u);
  EXPECT_EQ(losers, (std::array<bool, 2>{true, true}));
  // The loser's wait was withdrawn: a later notification is stored, not swallowed by it.
  never.notify_one();
  bool unused = false;
  auto again = loop.spawn(wait_forever(never, unused));
  EXPECT_EQ(loop.finish(again).value(), -1);
}

// Of sides ready at once, each wins about as often as the others: two sides, and three in one
// flat race. (With 600 rounds a side winning fewer than a quarter of its fair share would take odds
// far below one in a billion.)
TEST(Race, StartsInRandomOrderSoNoSideIsFavoured) {
  testing::Loop loop;
  constexpr int kRounds = 600;
  std::array<int, 2> pair{};
  std::array<int, 3> triple{};
  for (int i = 0; i < kRounds; ++i) {
    auto two = loop.spawn([]() -> awaitable<std::size_t> {
      auto outcome = co_await race(ready(1), ready(2));
      co_return outcome.index();
    }());
    ++pair.at(loop.finish(two).value());
    auto three = loop.spawn([]() -> awaitable<std::size_t> {
      auto outcome = co_await race(ready(1), ready_text("two"), ready(3));
      co_return outcome.index();
    }());
    ++triple.at(loop.finish(three).value());
  }
  for (const int wins : pair) EXPECT_GT(wins, kRounds / 2 / 4);
  for (const int wins : triple) EXPECT_GT(wins, kRounds / 3 / 4);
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

TEST(Race, AbortingTheRacerCancelsEverySide) {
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

  std::array<bool, 3> unwound{};
  auto three = loop.spawn([](Notify& n, std::array<bool, 3>& u) -> awaitable<void> {
    co_await race(wait_forever(n, u[0]), wait_forever(n, u[1]), wait_forever(n, u[2]));
  }(never, unwound));
  loop.settle();
  three.abort();
  EXPECT_EQ(loop.finish(three).error(), TaskError::cancelled);
  EXPECT_EQ(unwound, (std::array<bool, 3>{true, true, true}));
}

// A loser parked in one of the toolkit's waits is dropped without an exception: its frames unwind
// (RAII guards run) but no catch block sees an operation_aborted.
struct LoserTrace {
  bool unwound = false;
  bool caught = false;
  bool resumed = false;
};

awaitable<int> traced(awaitable<void> wait, LoserTrace& trace) {
  Flag flag{trace.unwound};
  try {
    co_await std::move(wait);
  } catch (...) {
    trace.caught = true;
    throw;
  }
  trace.resumed = true;
  co_return 0;
}

awaitable<void> acquire_and_hold(Semaphore& semaphore) {
  auto permit = co_await semaphore.acquire();
  co_await sleep_for(1h);  // never reached in these tests
}

awaitable<void> lock_and_hold(Mutex& mutex) { auto guard = co_await mutex.lock(); }

TEST(Race, LoserInAToolkitWaitIsDroppedWithoutAnException) {
  testing::Loop loop;
  VirtualClock vclock;
  ScopedClock use(vclock);
  auto semaphore = std::make_shared<Semaphore>(1);
  auto held = Semaphore::try_acquire_owned(semaphore);
  Mutex mutex;
  auto locked = mutex.try_lock();
  Notify notify;
  struct Case {
    const char* name;
    std::function<awaitable<void>()> wait;
  };
  const Case cases[] = {
      {"semaphore", [&] { return acquire_and_hold(*semaphore); }},
      {"mutex", [&] { return lock_and_hold(mutex); }},
      {"notify", [&] { return notify.notified(); }},
      {"virtual sleep", [] { return sleep_for(1h); }},
      {"real sleep", [] { return real_clock().sleep_until(std::chrono::steady_clock::now() + 1h); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoserTrace trace;
    auto task = loop.spawn([](awaitable<void> wait, LoserTrace& t) -> awaitable<std::size_t> {
      auto outcome = co_await race(traced(std::move(wait), t), []() -> awaitable<int> {
        co_await yield_now();  // the loser is parked by now
        co_return 1;
      }());
      co_return outcome.index();
    }(c.wait(), trace));
    EXPECT_EQ(loop.finish(task).value(), 1u);
    EXPECT_TRUE(trace.unwound);
    EXPECT_FALSE(trace.caught);
    EXPECT_FALSE(trace.resumed);
  }
  EXPECT_EQ(vclock.sleepers(), 0u);
  // Nothing was left taken or queued: the held permit and lock go straight back.
  held->release();
  EXPECT_EQ(testing::free_permits(semaphore), 1u);
  locked.reset();
  EXPECT_FALSE(mutex.is_locked());
  notify.notify_one();
  bool unused = false;
  auto stored = loop.spawn(wait_forever(notify, unused));
  EXPECT_EQ(loop.finish(stored).value(), -1);
}

TEST(Race, PermitGrantedToTheLoserInTheSameInstantGoesBack) {
  testing::Loop loop;
  auto semaphore = std::make_shared<Semaphore>(1);
  auto held = Semaphore::try_acquire_owned(semaphore);
  Notify go;
  for (int i = 0; i < 20; ++i) {
    LoserTrace trace;
    auto task = loop.spawn([](Semaphore& s, Notify& n, LoserTrace& t) -> awaitable<std::size_t> {
      auto outcome = co_await race(traced(acquire_and_hold(s), t), n.notified());
      co_return outcome.index();
    }(*semaphore, go, trace));
    loop.settle();
    // Both sides are made ready before either resumes; whichever wins, the permit must not leak.
    held->release();
    go.notify_one();
    // The semaphore side never returns (it holds its permit forever): the wake-up wins, and the
    // loser is dropped either before its grant was delivered or while holding the permit.
    EXPECT_EQ(loop.finish(task).value(), 1u);
    EXPECT_TRUE(trace.unwound);
    EXPECT_FALSE(trace.caught);
    EXPECT_EQ(testing::free_permits(semaphore), 1u) << "round " << i;
    held = Semaphore::try_acquire_owned(semaphore);
    ASSERT_TRUE(held);
  }
}

TEST(Race, NestedRaceLosingIsDroppedAsAWhole) {
  testing::Loop loop;
  Notify never;
  LoserTrace left;
  LoserTrace right;
  auto task = loop.spawn([](Notify& n, LoserTrace& a, LoserTrace& b) -> awaitable<std::size_t> {
    auto inner = race(traced(n.notified(), a), traced(sleep_for(1h), b));
    auto outcome = co_await race(std::move(inner), ready(7));
    co_return outcome.index();
  }(never, left, right));
  EXPECT_EQ(loop.finish(task).value(), 1u);
  for (const auto* trace : {&left, &right}) {
    EXPECT_TRUE(trace->unwound);
    EXPECT_FALSE(trace->caught);
  }
}

TEST(Race, RacerCancelledBeforeItStartsRunsNeitherSide) {
  testing::Loop loop;
  bool started = false;
  auto task = loop.spawn([](bool& s) -> awaitable<void> {
    // Cancelled while it runs without waiting, the task fails at its next wait: the race.
    co_await yield_now();
    auto side = [](bool& flag) -> awaitable<int> {
      flag = true;
      co_return 1;
    };
    co_await race(side(s), side(s));
  }(started));
  task.abort();
  EXPECT_EQ(loop.finish(task).error(), TaskError::cancelled);
  EXPECT_FALSE(started);
}

// Of two sides made ready in the same instant, race_first takes the first, even when the second
// ended before it; what the second took goes back. A first side that is not ready loses as in race.
TEST(RaceFirst, TheFirstSideWinsATieAndLosesOnlyToAnEarlierEnd) {
  testing::Loop loop;
  auto first = std::make_shared<Semaphore>(1);
  auto second = std::make_shared<Semaphore>(1);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto held_first = Semaphore::try_acquire_owned(first);
    auto held_second = Semaphore::try_acquire_owned(second);
    ASSERT_TRUE(held_first && held_second);
    auto task = loop.spawn([](std::shared_ptr<Semaphore> a, std::shared_ptr<Semaphore> b) -> awaitable<std::size_t> {
      auto outcome = co_await race_first(Semaphore::acquire_owned(a), Semaphore::acquire_owned(b));
      if (outcome.index() == 0) {
        EXPECT_TRUE(std::get<0>(outcome).has_value());
      }
      co_return outcome.index();
    }(first, second));
    loop.settle();
    held_second->release();  // the second side is granted (and resumes) first
    held_first->release();
    auto won = loop.finish(task);
    ASSERT_TRUE(won);
    EXPECT_EQ(*won, 0u);
    EXPECT_EQ(testing::free_permits(first), 1u);   // the winner's permit went with its result
    EXPECT_EQ(testing::free_permits(second), 1u);  // the loser's went back
  }
  Notify never;
  bool unwound = false;
  auto alone = loop.spawn([](Notify& n, bool& u) -> awaitable<std::size_t> {
    auto outcome = co_await race_first(wait_forever(n, u), ready(2));
    co_return outcome.index();
  }(never, unwound));
  EXPECT_EQ(loop.finish(alone).value(), 1u);
  EXPECT_TRUE(unwound);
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
