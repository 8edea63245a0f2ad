#include "base/semaphore.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "base/task.hpp"
#include "toolkit_test_support.hpp"

namespace qoz::base {
namespace {

using boost::asio::awaitable;

// Acquires `count` permits, records the name, and keeps them until the task ends.
awaitable<std::expected<SemaphorePermit, SemaphoreError>> take(Semaphore& semaphore, std::size_t count,
                                                              std::vector<std::string>& order,
                                                              std::string name) {
  auto permit = co_await semaphore.acquire(count);
  if (permit) order.push_back(name);
  co_return permit;
}

TEST(Semaphore, TryAcquireTakesOnlyFreePermitsAndReleaseGivesThemBack) {
  auto semaphore = std::make_shared<Semaphore>(3);
  auto two = Semaphore::try_acquire_owned(semaphore, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->count(), 2u);
  EXPECT_EQ(testing::free_permits(semaphore), 1u);
  EXPECT_EQ(Semaphore::try_acquire_owned(semaphore, 2).error(), SemaphoreError::no_permits);
  two->release();
  EXPECT_EQ(two->count(), 0u);
  two->release();  // a second release gives nothing back twice
  EXPECT_EQ(testing::free_permits(semaphore), 3u);
}

TEST(Semaphore, LargeRequestAtTheHeadIsNotOvertaken) {
  testing::Loop loop;
  auto semaphore = std::make_shared<Semaphore>(2);
  std::vector<std::string> order;
  auto first = Semaphore::try_acquire_owned(semaphore);
  auto second = Semaphore::try_acquire_owned(semaphore);
  auto big = loop.spawn(take(*semaphore, 2, order, "big"));
  loop.settle();
  auto small = loop.spawn(take(*semaphore, 1, order, "small"));
  loop.settle();
  first->release();  // enough for "small", but it must wait behind "big"
  loop.settle();
  EXPECT_TRUE(order.empty());
  second->release();  // with the first permit, kept for "big", enough for it
  auto big_permit = loop.finish(big);
  ASSERT_TRUE(big_permit && *big_permit);
  EXPECT_EQ(order, (std::vector<std::string>{"big"}));
  big_permit->value().release();
  EXPECT_TRUE(loop.finish(small));
  EXPECT_EQ(order, (std::vector<std::string>{"big", "small"}));
}

TEST(Semaphore, AcquireManyWaitsForEnough) {
  testing::Loop loop;
  auto semaphore = std::make_shared<Semaphore>(3);
  std::vector<std::string> order;
  auto one = Semaphore::try_acquire_owned(semaphore, 1);
  auto two = Semaphore::try_acquire_owned(semaphore, 2);
  auto task = loop.spawn(take(*semaphore, 3, order, "three"));
  loop.settle();
  one->release();
  loop.settle();
  EXPECT_TRUE(order.empty());
  two->release();  // with the one kept, enough
  auto permit = loop.finish(task);
  ASSERT_TRUE(permit && *permit);
  EXPECT_EQ(permit->value().count(), 3u);
  EXPECT_EQ(testing::free_permits(semaphore), 0u);
}

TEST(Semaphore, CancelledHeadRequestLetsSmallerOnesThrough) {
  testing::Loop loop;
  auto semaphore = std::make_shared<Semaphore>(3);
  std::vector<std::string> order;
  auto held = Semaphore::try_acquire_owned(semaphore, 2);
  auto big = loop.spawn(take(*semaphore, 3, order, "big"));
  auto small = loop.spawn(take(*semaphore, 1, order, "small"));
  loop.settle();
  EXPECT_TRUE(order.empty());
  big.abort();
  EXPECT_EQ(loop.finish(big).error(), TaskError::cancelled);
  EXPECT_TRUE(loop.finish(small));
  EXPECT_EQ(order, (std::vector<std::string>{"small"}));
  held->release();
  EXPECT_EQ(testing::free_permits(semaphore), 3u);  // the small task's permit went back when it ended
}

TEST(Semaphore, GrantReachingACancelledWaiterGoesBack) {
  testing::Loop loop;
  auto semaphore = std::make_shared<Semaphore>(1);
  std::vector<std::string> order;
  auto held = Semaphore::try_acquire_owned(semaphore);
  auto a = loop.spawn(take(*semaphore, 1, order, "a"));
  auto b = loop.spawn(take(*semaphore, 1, order, "b"));
  loop.settle();
  a.abort();
  held->release();
  EXPECT_EQ(loop.finish(a).error(), TaskError::cancelled);
  EXPECT_TRUE(loop.finish(b));
  EXPECT_EQ(order, (std::vector<std::string>{"b"}));
  EXPECT_EQ(testing::free_permits(semaphore), 1u);
}

TEST(Semaphore, CloseWakesWaitersAndRefusesLaterAcquires) {
  testing::Loop loop;
  auto semaphore = std::make_shared<Semaphore>(1);
  std::vector<std::string> order;
  auto held = Semaphore::try_acquire_owned(semaphore);
  auto waiting = loop.spawn(take(*semaphore, 1, order, "waiting"));
  loop.settle();
  semaphore->close();
  EXPECT_EQ(loop.finish(waiting)->error(), SemaphoreError::closed);
  EXPECT_EQ(Semaphore::try_acquire_owned(semaphore).error(), SemaphoreError::closed);
  auto late = loop.spawn(take(*semaphore, 1, order, "late"));
  EXPECT_EQ(loop.finish(late)->error(), SemaphoreError::closed);
  EXPECT_TRUE(order.empty());
  held->release();  // a permit held across close may still be released (nobody can take it again)
}

TEST(Semaphore, NoPermitLeaksUnderConcurrentCancellation) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1, .name = "sem-test"});
  auto semaphore = std::make_shared<Semaphore>(3);
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 300; ++i) {
    tasks.push_back(runtime.spawn([](std::shared_ptr<Semaphore> s, std::size_t count) -> awaitable<void> {
      for (int round = 0; round < 20; ++round) {
        auto permit = co_await s->acquire(count);
        co_await yield_now();
      }
    }(semaphore, 1 + static_cast<std::size_t>(i % 3))));
  }
  std::minstd_rand random(7);
  for (auto& task : tasks) {
    if (random() % 2 == 0) task.abort();
  }
  int cancelled = 0;
  for (auto& task : tasks) {
    auto result = task.join_blocking();
    if (!result) {
      EXPECT_EQ(result.error(), TaskError::cancelled);
      ++cancelled;
    }
  }
  EXPECT_GT(cancelled, 0);
  EXPECT_EQ(testing::free_permits(semaphore), 3u);
}

TEST(Semaphore, OwnedPermitKeepsTheSemaphoreAlive) {
  testing::Loop loop;
  auto semaphore = std::make_shared<Semaphore>(2);
  auto task = loop.spawn(Semaphore::acquire_owned(semaphore, 2));
  auto permit = loop.finish(task);
  ASSERT_TRUE(permit && *permit);
  std::weak_ptr<Semaphore> weak = semaphore;
  semaphore.reset();
  EXPECT_FALSE(weak.expired());
  (*permit)->release();
  EXPECT_TRUE(weak.expired());
}

// A pending acquisition stands in the queue from its start: a release that reaches it is kept in
// it until it is awaited, and a waiter that came later stays behind it.
TEST(Semaphore, PendingAcquireHoldsItsPlaceBeforeItIsAwaited) {
  testing::Loop loop;
  auto semaphore = std::make_shared<Semaphore>(1);
  std::vector<std::string> order;
  auto held = Semaphore::try_acquire_owned(semaphore);
  auto pending = Semaphore::start_acquire_owned(semaphore).value();
  EXPECT_FALSE(pending.try_take());
  EXPECT_EQ(Semaphore::try_acquire_owned(semaphore).error(), SemaphoreError::no_permits);
  auto later = loop.spawn(take(*semaphore, 1, order, "later"));
  loop.settle();
  held->release();
  loop.settle();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(testing::free_permits(semaphore), 0u);
  auto awaited = loop.spawn(PendingAcquire::wait(std::move(pending)));
  auto permit = loop.finish(awaited);
  ASSERT_TRUE(permit && *permit);
  (*permit)->release();
  EXPECT_TRUE(loop.finish(later));
  EXPECT_EQ(order, (std::vector<std::string>{"later"}));
  // Free permits and nobody queued: granted at its start.
  auto at_once = Semaphore::start_acquire_owned(semaphore).value();
  auto taken = at_once.try_take();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(at_once.valid());
  EXPECT_EQ(testing::free_permits(semaphore), 0u);
}

// However a pending acquisition ends (dropped queued or granted, its waiter cancelled, the
// semaphore closed), no permit is lost and nobody behind it is stuck.
TEST(Semaphore, PendingAcquireGivesEverythingBackHoweverItEnds) {
  enum class End { dropped_queued, dropped_granted, waiter_cancelled, closed };
  for (const End end : {End::dropped_queued, End::dropped_granted, End::waiter_cancelled, End::closed}) {
    SCOPED_TRACE(static_cast<int>(end));
    testing::Loop loop;
    auto semaphore = std::make_shared<Semaphore>(2);
    std::vector<std::string> order;
    auto held = Semaphore::try_acquire_owned(semaphore, 2);
    auto pending = Semaphore::start_acquire_owned(semaphore, 2).value();
    auto behind = loop.spawn(take(*semaphore, 1, order, "behind"));
    loop.settle();
    switch (end) {
      case End::dropped_queued:
        pending = PendingAcquire();
        held->release();
        break;
      case End::dropped_granted:
        held->release();
        loop.settle();
        EXPECT_TRUE(order.empty());
        pending = PendingAcquire();
        break;
      case End::waiter_cancelled: {
        auto waiter = loop.spawn(PendingAcquire::wait(std::move(pending)));
        loop.settle();
        waiter.abort();
        EXPECT_EQ(loop.finish(waiter).error(), TaskError::cancelled);
        held->release();
        break;
      }
      case End::closed: {
        auto waiter = loop.spawn(PendingAcquire::wait(std::move(pending)));
        loop.settle();
        semaphore->close();
        EXPECT_EQ(loop.finish(waiter)->error(), SemaphoreError::closed);
        held->release();
        break;
      }
    }
    auto got = loop.finish(behind);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), end != End::closed);
    if (*got) (*got)->release();
    // A closed semaphore grants nothing any more, so there is nothing left to count.
    if (end != End::closed) {
      EXPECT_EQ(testing::free_permits(semaphore), 2u);
    }
  }
}

}  // namespace
}  // namespace qoz::base
