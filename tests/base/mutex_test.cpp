#include "base/mutex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "base/task.hpp"
#include "toolkit_test_support.hpp"

namespace qoz::base {
namespace {

using boost::asio::awaitable;

awaitable<void> lock_and_record(Mutex& mutex, std::vector<std::string>& order, std::string name) {
  auto guard = co_await mutex.lock();
  order.push_back(name);
}

TEST(Mutex, TryLockAndGuardRelease) {
  Mutex mutex;
  {
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(mutex.is_locked());
    EXPECT_FALSE(mutex.try_lock());
    MutexGuard moved = std::move(*guard);
    EXPECT_FALSE(guard->owns_lock());
    EXPECT_TRUE(mutex.is_locked());
  }
  EXPECT_FALSE(mutex.is_locked());
}

TEST(Mutex, WaitersAcquireInArrivalOrder) {
  testing::Loop loop;
  Mutex mutex;
  std::vector<std::string> order;
  auto held = mutex.try_lock();
  std::vector<JoinHandle<void>> tasks;
  for (const char* name : {"a", "b", "c"}) {
    tasks.push_back(loop.spawn(lock_and_record(mutex, order, name)));
    loop.settle();
  }
  // A newcomer must not barge in while others are queued.
  EXPECT_FALSE(mutex.try_lock());
  held.reset();
  loop.settle();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(Mutex, CancelledWaiterLeavesTheQueue) {
  testing::Loop loop;
  Mutex mutex;
  std::vector<std::string> order;
  auto held = mutex.try_lock();
  auto a = loop.spawn(lock_and_record(mutex, order, "a"));
  auto b = loop.spawn(lock_and_record(mutex, order, "b"));
  auto c = loop.spawn(lock_and_record(mutex, order, "c"));
  loop.settle();
  b.abort();
  EXPECT_EQ(loop.finish(b).error(), TaskError::cancelled);
  held.reset();
  loop.settle();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(Mutex, GrantReachingACancelledWaiterPassesOn) {
  testing::Loop loop;
  Mutex mutex;
  std::vector<std::string> order;
  auto held = mutex.try_lock();
  auto a = loop.spawn(lock_and_record(mutex, order, "a"));
  auto b = loop.spawn(lock_and_record(mutex, order, "b"));
  loop.settle();
  // The cancellation is already on its way when the lock is handed to "a".
  a.abort();
  held.reset();
  EXPECT_EQ(loop.finish(a).error(), TaskError::cancelled);
  EXPECT_EQ(order, (std::vector<std::string>{"b"}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(Mutex, AbortedHolderUnlocksOnUnwind) {
  testing::Loop loop;
  Mutex mutex;
  Mutex never;
  auto never_guard = never.try_lock();
  auto holder = loop.spawn([](Mutex& m, Mutex& n) -> awaitable<void> {
    auto guard = co_await m.lock();
    auto blocked = co_await n.lock();  // waits forever while holding `m`
  }(mutex, never));
  loop.settle();
  EXPECT_TRUE(mutex.is_locked());
  holder.abort();
  EXPECT_EQ(loop.finish(holder).error(), TaskError::cancelled);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(Mutex, OwnedGuardKeepsTheMutexAlive) {
  testing::Loop loop;
  auto mutex = std::make_shared<Mutex>();
  auto task = loop.spawn(Mutex::lock_owned(mutex));
  auto guard = loop.finish(task);
  ASSERT_TRUE(guard);
  std::weak_ptr<Mutex> weak = mutex;
  mutex.reset();
  EXPECT_FALSE(weak.expired());
  guard->unlock();
  EXPECT_TRUE(weak.expired());
}

TEST(Mutex, GuardsExcludeEachOtherAcrossThreadsAndAwaits) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1, .name = "mutex-test"});
  Mutex mutex;
  long counter = 0;  // deliberately not atomic: the mutex is the only protection
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(runtime.spawn([](Mutex& m, long& value) -> awaitable<void> {
      for (int i = 0; i < 500; ++i) {
        auto guard = co_await m.lock();
        const long seen = value;
        co_await yield_now();
        value = seen + 1;
      }
    }(mutex, counter)));
  }
  for (auto& task : tasks) EXPECT_TRUE(task.join_blocking());
  EXPECT_EQ(counter, 8 * 500);
  EXPECT_FALSE(mutex.is_locked());
}

}  // namespace
}  // namespace qoz::base
