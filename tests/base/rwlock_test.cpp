#include "base/rwlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "toolkit_test_support.hpp"

namespace qoz::base {
namespace {

using boost::asio::awaitable;

// Takes the lock and keeps it until `release` fires.
awaitable<void> hold(RwLock& lock, bool exclusive, std::vector<std::string>& order, std::string name,
                     std::shared_ptr<Mutex> release) {
  if (exclusive) {
    auto guard = co_await lock.write();
    order.push_back(name);
    auto wait = co_await release->lock();
  } else {
    auto guard = co_await lock.read();
    order.push_back(name);
    auto wait = co_await release->lock();
  }
}

class RwLockTest : public ::testing::Test {
 protected:
  JoinHandle<void> start(bool exclusive, const std::string& name) {
    auto release = std::make_shared<Mutex>();
    gates_[name] = release;
    gate_guards_[name] = *release->try_lock();
    auto task = loop_.spawn(hold(lock_, exclusive, order_, name, release));
    loop_.settle();
    return task;
  }
  void release(const std::string& name) {
    gate_guards_[name].unlock();
    loop_.settle();
  }

  testing::Loop loop_;
  RwLock lock_;
  std::vector<std::string> order_;
  std::map<std::string, std::shared_ptr<Mutex>> gates_;
  std::map<std::string, MutexGuard> gate_guards_;
};

TEST_F(RwLockTest, ReadersShareWritersExclude) {
  auto r1 = start(false, "r1");
  auto r2 = start(false, "r2");
  EXPECT_EQ(lock_.readers(), 2u);
  EXPECT_FALSE(lock_.try_write());
  auto w = start(true, "w");
  EXPECT_EQ(order_, (std::vector<std::string>{"r1", "r2"}));
  release("r1");
  release("r2");
  EXPECT_EQ(order_.back(), "w");
  EXPECT_TRUE(lock_.is_write_locked());
  EXPECT_FALSE(lock_.try_read());
  release("w");
  EXPECT_TRUE(lock_.try_write());
}

TEST_F(RwLockTest, QueuedWriterHoldsBackLaterReaders) {
  auto r1 = start(false, "r1");
  auto w = start(true, "w");
  auto r2 = start(false, "r2");
  EXPECT_FALSE(lock_.try_read());  // a writer is queued
  EXPECT_EQ(order_, (std::vector<std::string>{"r1"}));
  release("r1");
  EXPECT_EQ(order_, (std::vector<std::string>{"r1", "w"}));
  release("w");
  EXPECT_EQ(order_, (std::vector<std::string>{"r1", "w", "r2"}));
  release("r2");
}

TEST_F(RwLockTest, ConsecutiveReadersAtTheHeadEnterTogether) {
  auto w1 = start(true, "w1");
  auto r1 = start(false, "r1");
  auto r2 = start(false, "r2");
  auto w2 = start(true, "w2");
  auto r3 = start(false, "r3");
  release("w1");
  EXPECT_EQ(order_, (std::vector<std::string>{"w1", "r1", "r2"}));
  EXPECT_EQ(lock_.readers(), 2u);
  release("r1");
  release("r2");
  EXPECT_EQ(order_.back(), "w2");
  release("w2");
  EXPECT_EQ(order_.back(), "r3");
  release("r3");
}

TEST_F(RwLockTest, CancelledWriterUnblocksReadersBehindIt) {
  auto r1 = start(false, "r1");
  auto w = start(true, "w");
  auto r2 = start(false, "r2");
  w.abort();
  EXPECT_EQ(loop_.finish(w).error(), TaskError::cancelled);
  EXPECT_EQ(order_, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(lock_.readers(), 2u);
  release("r1");
  release("r2");
  EXPECT_EQ(lock_.readers(), 0u);
  EXPECT_TRUE(lock_.try_write());
}

TEST_F(RwLockTest, WriteGrantReachingACancelledWaiterPassesOn) {
  auto r1 = start(false, "r1");
  auto w = start(true, "w");
  auto r2 = start(false, "r2");
  w.abort();
  release("r1");  // hands the lock to "w", whose cancellation is already queued
  EXPECT_EQ(loop_.finish(w).error(), TaskError::cancelled);
  EXPECT_EQ(order_, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_FALSE(lock_.is_write_locked());
  release("r2");
}

TEST(RwLock, OwnedGuards) {
  testing::Loop loop;
  auto lock = std::make_shared<RwLock>();
  auto reader = loop.spawn(RwLock::read_owned(lock));
  auto guard = loop.finish(reader);
  ASSERT_TRUE(guard);
  std::weak_ptr<RwLock> weak = lock;
  lock.reset();
  EXPECT_FALSE(weak.expired());
  *guard = ReadGuard();
  EXPECT_TRUE(weak.expired());
}

TEST(RwLock, NothingLeaksUnderConcurrentCancellation) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1, .name = "rw-abort"});
  auto lock = std::make_shared<RwLock>();
  auto writers_inside = std::make_shared<std::atomic<int>>(0);
  auto violations = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 200; ++i) {
    tasks.push_back(runtime.spawn([](std::shared_ptr<RwLock> rw, bool writer, std::shared_ptr<std::atomic<int>> inside,
                                     std::shared_ptr<std::atomic<int>> bad) -> awaitable<void> {
      for (int round = 0; round < 20; ++round) {
        if (writer) {
          auto guard = co_await rw->write();
          if (inside->fetch_add(1) != 0) ++*bad;
          co_await yield_now();
          inside->fetch_sub(1);
        } else {
          auto guard = co_await rw->read();
          if (inside->load() != 0) ++*bad;
          co_await yield_now();
        }
      }
    }(lock, i % 4 == 0, writers_inside, violations)));
  }
  for (std::size_t i = 0; i < tasks.size(); i += 3) tasks[i].abort();
  for (auto& task : tasks) {
    auto result = task.join_blocking();
    if (!result) {
      EXPECT_EQ(result.error(), TaskError::cancelled);
    }
  }
  EXPECT_EQ(violations->load(), 0);
  EXPECT_EQ(lock->readers(), 0u);
  EXPECT_FALSE(lock->is_write_locked());
  EXPECT_TRUE(lock->try_write());
}

}  // namespace
}  // namespace qoz::base
