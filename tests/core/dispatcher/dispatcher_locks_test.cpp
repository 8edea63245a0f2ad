#include "core/dispatcher/dispatcher_locks.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/runtime.hpp"
#include "base/virtual_clock.hpp"
#include "core/inode_table/inode_table.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/materialize.hpp"
#include "tests/base/toolkit_test_support.hpp"

namespace qoz::fs {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

struct LocksFixture : ::testing::Test {
  // The loop outlives the clock: a sleeper still parked when the clock goes is failed onto the
  // loop's executor, which must still exist then.
  base::testing::Loop loop;
  base::VirtualClock vclock;
  base::ScopedClock use_clock{vclock};
  std::shared_ptr<InodeTable> table = std::make_shared<InodeTable>(InodeTableOptions{"", "", 100});
  std::shared_ptr<DispatcherStats> stats =
      std::make_shared<DispatcherStats>("http://b/qoz/", "b", "qoz", true);
  std::vector<std::uint64_t> purged_extra;
  DispatcherLocks locks{table, stats, [this](std::uint64_t ino) { purged_extra.push_back(ino); }};

  std::uint64_t make_child(std::string name) {
    ChildObservation obs;
    obs.attrs.etag = "e";
    obs.attrs.size = 1;
    obs.query_epoch = current_publish_epoch();
    obs.settle = true;
    obs.take_kernel_ref = true;
    auto r = materialize_child_entry(*table, 1, name, obs, [](std::uint64_t) { return false; });
    return r.value().ino;
  }

  // Advances virtual time in one-second steps, letting the loop run after each.
  void advance(std::chrono::seconds total) {
    for (auto s = 0s; s < total; s += 1s) {
      vclock.advance(1s);
      loop.settle();
    }
  }
};

TEST_F(LocksFixture, OrderedWriteLocksAscendingAndOnce) {
  auto h = loop.spawn(locks.acquire_namespace_write_ordered(7, 3));
  auto guards = loop.finish(h).value();
  ASSERT_EQ(guards.size(), 2u);
  EXPECT_EQ(guards[0].first, 3u);
  EXPECT_EQ(guards[1].first, 7u);
  auto h2 = loop.spawn(locks.acquire_namespace_write_ordered(5, 5));
  EXPECT_EQ(loop.finish(h2).value().size(), 1u);
}

TEST_F(LocksFixture, QueuedWriterHoldsBackLaterReaders) {
  auto r1 = loop.spawn(locks.acquire_namespace_read(1));
  auto first = loop.finish(r1).value();
  auto w = loop.spawn(locks.acquire_namespace_write(1));
  loop.settle();
  auto r2 = loop.spawn(locks.acquire_namespace_read(1));
  loop.settle();
  EXPECT_FALSE(w.is_finished());
  EXPECT_FALSE(r2.is_finished());
  first.hold.unlock();
  loop.settle();
  ASSERT_TRUE(w.is_finished());
  EXPECT_FALSE(r2.is_finished());  // still behind the writer
  auto writer = w.join_blocking().value();
  writer.hold.unlock();
  loop.settle();
  EXPECT_TRUE(r2.is_finished());
}

TEST_F(LocksFixture, SlowWaitsWarnEveryThirtySecondsAndOnCompletion) {
  struct Case {
    std::chrono::milliseconds held;
    std::size_t still_waiting;
    bool completion;
  } cases[] = {{95000ms, 3, true}, {1500ms, 0, true}, {900ms, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held.count());
    base::log::LogCapture capture("warn");
    auto mutex = locks.data_io_lock_entry(9);
    auto held = mutex->try_lock();
    ASSERT_TRUE(held);
    auto waiter = loop.spawn(locks.acquire_data_io("data_io", 9, mutex));
    loop.settle();
    auto elapsed = 0ms;
    while (elapsed + 1000ms <= c.held) {
      vclock.advance(1000ms);
      elapsed += 1000ms;
      loop.settle();
    }
    vclock.advance(c.held - elapsed);
    loop.settle();
    EXPECT_FALSE(waiter.is_finished());
    held->unlock();
    loop.settle();
    ASSERT_TRUE(waiter.is_finished());
    waiter.join_blocking().value();
    EXPECT_EQ(capture.count("fuse dispatcher lock still waiting"), c.still_waiting);
    const auto done = capture.count("fuse dispatcher lock wait completed after slow wait");
    EXPECT_EQ(done, c.completion ? 1u : 0u);
    if (c.completion) {
      for (const auto& e : capture.events()) {
        if (e.message == "fuse dispatcher lock wait completed after slow wait") {
          EXPECT_EQ(e.field("elapsed_ms"), std::to_string(c.held.count()));
          EXPECT_EQ(e.field("kind"), "data_io");
          EXPECT_EQ(e.field("ino"), "9");
        }
      }
    }
    EXPECT_EQ(vclock.sleepers(), 0u);  // the ticker is gone
  }
}

TEST_F(LocksFixture, AbandonedWaitWithdrawsItsRequest) {
  auto mutex = locks.data_io_lock_entry(4);
  auto held = mutex->try_lock();
  auto waiter = loop.spawn(locks.acquire_data_io("data_io", 4, mutex));
  loop.settle();
  waiter.abort();
  loop.settle();
  ASSERT_TRUE(waiter.is_finished());
  held->unlock();
  loop.settle();
  EXPECT_FALSE(mutex->is_locked());
}

TEST_F(LocksFixture, CreateLocksSerialiseOneNameAndLeaveNoEntry) {
  auto a = loop.spawn(locks.acquire_data_io_for_create(1, "n"));
  auto first = loop.finish(a).value();
  auto b = loop.spawn(locks.acquire_data_io_for_create(1, "n"));
  auto other = loop.spawn(locks.acquire_data_io_for_create(1, "m"));
  loop.settle();
  EXPECT_FALSE(b.is_finished());
  EXPECT_TRUE(other.is_finished());
  other.join_blocking().value();
  first = CreateLockGuard();
  loop.settle();
  ASSERT_TRUE(b.is_finished());
  { auto second = b.join_blocking().value(); }
  EXPECT_EQ(locks.create_lock_entries(), 0u);
}

TEST_F(LocksFixture, EvictedInodesArePurgedBeforeTheNextNamespaceLock) {
  table = std::make_shared<InodeTable>(InodeTableOptions{"", "", 3});
  DispatcherLocks capped{table, stats, [this](std::uint64_t ino) { purged_extra.push_back(ino); }};
  const auto child = make_child("f");
  make_child("g");
  capped.data_io_lock_entry(child);
  capped.inode_meta_mutex(child);
  auto old_lock = capped.namespace_lock_entry(child);
  // Forgotten while still linked, then pushed out by the cap when another child arrives.
  EXPECT_TRUE(table->forget(child, 1).empty());
  make_child("h");
  ASSERT_FALSE(table->find_inode(child));
  EXPECT_TRUE(capped.has_entries(child));
  capped.namespace_lock_entry(1);
  EXPECT_FALSE(capped.has_entries(child));
  EXPECT_EQ(purged_extra, std::vector<std::uint64_t>{child});
  EXPECT_NE(capped.namespace_lock_entry(child), old_lock);
}

TEST_F(LocksFixture, ReleaseIsExclusiveOnlyForAnInodeWithAnInternalCopy) {
  const auto plain = make_child("p");
  const auto moved = make_child("m");
  table->find_inode(moved)->internal_copy.set(std::make_shared<const InternalCopyRecord>());
  auto h1 = loop.spawn(locks.acquire_namespace_release(plain));
  EXPECT_FALSE(loop.finish(h1).value().exclusive());
  auto h2 = loop.spawn(locks.acquire_namespace_release(moved));
  EXPECT_TRUE(loop.finish(h2).value().exclusive());
}

TEST_F(LocksFixture, ReadLockedInodeOfAnUnknownInodeReleasesTheLock) {
  auto h = loop.spawn(locks.read_locked_inode(77));
  EXPECT_FALSE(loop.finish(h).value());
  EXPECT_EQ(locks.namespace_lock_entry(77)->readers(), 0u);
  auto root = loop.spawn(locks.read_locked_inode(1));
  auto got = loop.finish(root).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "");
}

TEST_F(LocksFixture, ConcurrentEntryRequestsShareOneLock) {
  std::shared_ptr<base::Mutex> a, b;
  std::thread t([&] { a = locks.data_io_lock_entry(50); });
  b = locks.data_io_lock_entry(50);
  t.join();
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace qoz::fs

namespace qoz::fs {
namespace {

// Shared and exclusive holders of one inode's namespace lock from several runtime threads:
// never a writer together with anyone else.
TEST(LocksConcurrency, WritersAreAlone) {
  base::Runtime runtime({.worker_threads = 3, .name = "lk"});
  auto table = std::make_shared<InodeTable>(InodeTableOptions{"", "", 100});
  auto stats = std::make_shared<DispatcherStats>("v", "b", "qoz", true);
  DispatcherLocks locks(table, stats);
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> broken{false};
  std::vector<base::JoinHandle<void>> tasks;
  for (int t = 0; t < 6; ++t) {
    // Coroutine lambdas take what they use as parameters: the closure dies with the statement.
    tasks.push_back(runtime.spawn([](DispatcherLocks& locks, std::atomic<int>& readers, std::atomic<int>& writers,
                                     std::atomic<bool>& broken, int t) -> boost::asio::awaitable<void> {
      for (int i = 0; i < 300; ++i) {
        if ((i + t) % 4 == 0) {
          auto w = co_await locks.acquire_namespace_write(1);
          if (++writers != 1 || readers.load() != 0) broken = true;
          co_await base::yield_now();
          --writers;
        } else {
          auto r = co_await locks.acquire_namespace_read(1);
          ++readers;
          if (writers.load() != 0) broken = true;
          co_await base::yield_now();
          --readers;
        }
      }
    }(locks, readers, writers, broken, t)));
  }
  for (auto& task : tasks) EXPECT_TRUE(task.join_blocking());
  EXPECT_FALSE(broken.load());
}

}  // namespace
}  // namespace qoz::fs
