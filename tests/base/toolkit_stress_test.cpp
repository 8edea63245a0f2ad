// Stress cases for the toolkit: races between completion, cancellation and wake-ups that only show
// under load (run these under ThreadSanitizer and AddressSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/atomic_shared_ptr.hpp"
#include "base/channel.hpp"
#include "base/mutex.hpp"
#include "base/notify.hpp"
#include "base/race.hpp"
#include "base/runtime.hpp"
#include "base/semaphore.hpp"
#include "base/task.hpp"
#include "base/timeout.hpp"
#include "base/virtual_clock.hpp"
#include "toolkit_test_support.hpp"

namespace qoz::base {
namespace {

using boost::asio::awaitable;

awaitable<int> finish_at_once(int value) { co_return value; }

// abort() from a foreign thread while the task is completing on its strand.
TEST(ToolkitStress, AbortRacingCompletionIsSafe) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1, .name = "stress"});
  for (int round = 0; round < 5000; ++round) {
    auto handle = runtime.spawn(finish_at_once(round));
    for (int spin = 0; spin < round % 7; ++spin) std::this_thread::yield();
    handle.abort();
    auto joined = handle.join_blocking();
    if (joined) {
      ASSERT_EQ(*joined, round);
    } else {
      ASSERT_EQ(joined.error(), TaskError::cancelled);
    }
  }
}


awaitable<void> park(std::shared_ptr<Notify> never) { co_await never->notified(); }

// Tasks spawned while the runtime shuts down are either refused or cancelled; none slips past the
// cancellation and is left parked when shutdown returns.
TEST(ToolkitStress, SpawnRacingShutdownLeavesNoTaskBehind) {
  auto never = std::make_shared<Notify>();
  for (int round = 0; round < 200; ++round) {
    Runtime runtime({.worker_threads = 2, .blocking_threads = 1, .name = "stress"});
    std::vector<JoinHandle<void>> handles;
    std::atomic<bool> go{false};
    std::thread spawner([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) handles.push_back(runtime.spawn(park(never)));
    });
    go = true;
    runtime.shutdown(std::chrono::minutes(5));
    spawner.join();
    for (auto& handle : handles) {
      ASSERT_TRUE(handle.is_finished()) << "round " << round;
      ASSERT_EQ(handle.join_blocking().error(), TaskError::cancelled);
    }
  }
}

// spawn from inside a task must not run the child on the spot: a caller holding a lock of its own
// while spawning would otherwise run the child under that lock.
TEST(ToolkitStress, SpawnFromATaskDoesNotRunTheChildInline) {
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .name = "inline"});
  auto ran_inline = runtime.block_on([]() -> awaitable<bool> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto child_ran = std::make_shared<std::atomic<bool>>(false);
    auto child = spawn(executor, [](std::shared_ptr<std::atomic<bool>> flag) -> awaitable<void> {
      *flag = true;
      co_return;
    }(child_ran));
    const bool inline_run = child_ran->load();
    co_await child.join();
    co_return inline_run;
  }());
  ASSERT_TRUE(ran_inline);
  EXPECT_FALSE(*ran_inline);
}

// Lock waits bounded by short real timeouts, with holders aborted at random, on several threads:
// the lock stays exclusive and ends up free (no grant is lost to a waiter that timed out).
TEST(ToolkitStress, TimedOutAndAbortedLockWaitersLeaveTheMutexFree) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1, .name = "timed"});
  auto mutex = std::make_shared<Mutex>();
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto overlaps = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 32; ++i) {
    tasks.push_back(runtime.spawn([](std::shared_ptr<Mutex> m, std::shared_ptr<std::atomic<int>> in,
                                     std::shared_ptr<std::atomic<int>> overlap) -> awaitable<void> {
      for (int round = 0; round < 100; ++round) {
        auto guard = co_await timeout(m->lock(), std::chrono::microseconds(20 + round % 50));
        if (!guard) continue;
        if (in->fetch_add(1) != 0) ++*overlap;
        struct Leave {
          std::atomic<int>& count;
          ~Leave() { count.fetch_sub(1); }
        } leave{*in};
        co_await yield_now();
      }
    }(mutex, inside, overlaps)));
  }
  std::minstd_rand random(11);
  for (auto& task : tasks) {
    if (random() % 3 == 0) task.abort();
  }
  for (auto& task : tasks) {
    auto result = task.join_blocking();
    if (!result) {
      ASSERT_EQ(result.error(), TaskError::cancelled);
    }
  }
  EXPECT_EQ(overlaps->load(), 0);
  EXPECT_FALSE(mutex->is_locked());
}

// The listing's pattern: many tasks race a lease permit against a permit of a shared semaphore,
// hold the winner briefly and let go, while some are aborted. The dropped losers (and the aborted
// racers) must give every permit back; a permit counted twice would show as an overlap.
TEST(ToolkitStress, RacedPermitAcquisitionsLeaveEveryPermitBehind) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1, .name = "raced"});
  auto lease = std::make_shared<Semaphore>(1);
  auto shared = std::make_shared<Semaphore>(3);
  auto holders = std::make_shared<std::atomic<int>>(0);
  auto overlaps = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 48; ++i) {
    tasks.push_back(runtime.spawn([](std::shared_ptr<Semaphore> l, std::shared_ptr<Semaphore> s,
                                     std::shared_ptr<std::atomic<int>> held,
                                     std::shared_ptr<std::atomic<int>> overlap) -> awaitable<void> {
      for (int round = 0; round < 60; ++round) {
        auto which = co_await race(Semaphore::acquire_owned(l), Semaphore::acquire_owned(s));
        auto permit = which.index() == 0 ? std::move(std::get<0>(which)) : std::move(std::get<1>(which));
        if (!permit) co_return;
        if (held->fetch_add(1) >= 4) ++*overlap;  // one lease permit plus three shared ones
        struct Leave {
          std::atomic<int>& count;
          ~Leave() { count.fetch_sub(1); }
        } leave{*held};
        co_await yield_now();
      }
    }(lease, shared, holders, overlaps)));
  }
  std::minstd_rand random(5);
  for (auto& task : tasks) {
    if (random() % 4 == 0) task.abort();
  }
  for (auto& task : tasks) {
    auto result = task.join_blocking();
    if (!result) {
      ASSERT_EQ(result.error(), TaskError::cancelled);
    }
  }
  EXPECT_EQ(overlaps->load(), 0);
  EXPECT_EQ(testing::free_permits(lease), 1u);
  EXPECT_EQ(testing::free_permits(shared), 3u);
}

// An executor torn down with tasks still in it destroys their frames; a permit released by one
// destroyed frame is granted to a waiter whose own frame is then destroyed too, and that waiter's
// permits go back to the same semaphore. The teardown must neither deadlock nor lose a permit.
TEST(ToolkitStress, TeardownReleasingIntoAWaiterOfTheSameSemaphore) {
  auto semaphore = std::make_shared<Semaphore>(2);
  Notify gate;
  JoinHandle<void> holder;
  JoinHandle<void> waiter;
  {
    testing::Loop loop;
    holder = loop.spawn([](Semaphore& s, Notify& g) -> awaitable<void> {
      auto held = co_await s.acquire(1);
      co_await g.notified();
    }(*semaphore, gate));
    waiter = loop.spawn([](Semaphore& s) -> awaitable<void> {
      auto first = co_await s.acquire(1);
      auto second = co_await s.acquire(1);
    }(*semaphore));
    loop.settle();
    ASSERT_EQ(testing::free_permits(semaphore), 0u);
    gate.notify_one();  // the holder's wake-up is queued, never run: the loop dies first
  }
  EXPECT_EQ(holder.join_blocking().error(), TaskError::cancelled);
  EXPECT_EQ(waiter.join_blocking().error(), TaskError::cancelled);
  EXPECT_EQ(testing::free_permits(semaphore), 2u);
}

// A waiter woken by a release may destroy the primitive (and finish, freeing its frame) at once,
// on another thread, while the releaser is still returning from the release: the releaser must
// touch nothing of either by then. One row per primitive; each waiter owns its primitive.
TEST(ToolkitStress, WokenWaiterMayDestroyThePrimitiveAtOnce) {
  struct Row {
    const char* name;
    // Makes a primitive owned by the returned waiter and the release that wakes it.
    std::function<std::pair<awaitable<void>, std::function<void()>>()> make;
  };
  const std::vector<Row> rows{
      {"semaphore",
       [] {
         auto* s = new Semaphore(1);
         testing::Loop loop;
         auto taken = loop.spawn(s->acquire(1));
         auto held = std::make_shared<std::optional<SemaphorePermit>>(std::move(loop.finish(taken).value().value()));
         auto waiter = [](Semaphore* s) -> awaitable<void> {
           { auto permit = co_await s->acquire(1); }
           delete s;
         }(s);
         return std::pair{std::move(waiter), std::function<void()>([held] { held->reset(); })};
       }},
      {"mutex",
       [] {
         auto* m = new Mutex();
         auto held = std::make_shared<std::optional<MutexGuard>>(m->try_lock());
         auto waiter = [](Mutex* m) -> awaitable<void> {
           { auto guard = co_await m->lock(); }
           delete m;
         }(m);
         return std::pair{std::move(waiter), std::function<void()>([held] { held->reset(); })};
       }},
      {"notify",
       [] {
         auto* n = new Notify();
         auto waiter = [](Notify* n) -> awaitable<void> {
           co_await n->notified();
           delete n;
         }(n);
         return std::pair{std::move(waiter), std::function<void()>([n] { n->notify_one(); })};
       }},
      {"channel",
       [] {
         auto* c = new Channel<int>(1);
         auto waiter = [](Channel<int>* c) -> awaitable<void> {
           (void)co_await c->recv();
           delete c;
         }(c);
         return std::pair{std::move(waiter), std::function<void()>([c] { (void)c->try_send(1); })};
       }},
  };
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1, .name = "stress"});
  for (const auto& row : rows) {
    for (int round = 0; round < 2000; ++round) {
      auto [body, release] = row.make();
      auto waiter = runtime.spawn(std::move(body));
      for (int spin = 0; spin < round % 13; ++spin) std::this_thread::yield();
      release();
      ASSERT_TRUE(waiter.join_blocking()) << row.name << " round " << round;
    }
  }
}

awaitable<int> finish_after_spins(int spins) {
  for (int i = 0; i < spins; ++i) std::this_thread::yield();
  co_return spins;
}

// A joiner on a loop that is destroyed as soon as the joiner is done (a thread driving one step):
// the task completing on the runtime must be done with the loop's executor before the joiner can
// run.
TEST(ToolkitStress, JoinerLoopDestroyedOnceTheJoinerIsDone) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1, .name = "stress"});
  for (int round = 0; round < 2000; ++round) {
    auto task = runtime.spawn(finish_after_spins(round % 11));
    boost::asio::io_context loop(1);
    auto joiner = spawn(loop.get_executor(), [](JoinHandle<int> task) -> awaitable<int> {
      auto joined = co_await task.join();
      co_return joined ? *joined : -1;
    }(std::move(task)));
    while (!joiner.is_finished()) loop.run_one();
    ASSERT_EQ(joiner.join_blocking().value(), round % 11) << "round " << round;
  }
}

// A primitive destroyed with a waiter still queued fails that waiter (the task ends cancelled, its
// frame unwinds) rather than leaving it parked forever.
TEST(ToolkitStress, PrimitivesDestroyedWithQueuedWaitersFailThem) {
  testing::Loop loop;
  std::vector<JoinHandle<void>> waiters;
  {
    Semaphore semaphore(0);
    Notify notify;
    Channel<int> channel(1);
    VirtualClock vclock;
    waiters.push_back(loop.spawn([](Semaphore& s) -> awaitable<void> { co_await s.acquire(1); }(semaphore)));
    waiters.push_back(loop.spawn([](Notify& n) -> awaitable<void> { co_await n.notified(); }(notify)));
    waiters.push_back(loop.spawn([](Channel<int>& c) -> awaitable<void> { co_await c.recv(); }(channel)));
    waiters.push_back(loop.spawn([](VirtualClock& c) -> awaitable<void> {
      co_await c.sleep_until(c.steady_now() + std::chrono::hours(1));
    }(vclock)));
    loop.settle();
    for (auto& waiter : waiters) ASSERT_FALSE(waiter.is_finished());
  }
  loop.settle();
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    ASSERT_TRUE(waiters[i].is_finished()) << i;
    EXPECT_EQ(waiters[i].join_blocking().error(), TaskError::cancelled) << i;
  }
}

// Readers load while writers swap and compare-exchange: every value read is whole (its pointer and
// its owner belong together) and alive, and each value is dropped exactly once, never under a read.
TEST(ToolkitStress, SharedPointerLoadsRacingSwapsSeeWholeValues) {
  struct Value {
    explicit Value(int n, std::atomic<int>& dead) : n(n), check(n * 7 + 1), dead(dead) {}
    ~Value() {
      check = 0;
      dead.fetch_add(1);
    }
    int n;
    int check;
    std::atomic<int>& dead;
  };
  std::atomic<int> dead{0};
  constexpr int kSwaps = 4000;
  {
    AtomicSharedPtr<Value> cell(std::make_shared<Value>(0, dead));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        while (!stop.load()) {
          const auto v = cell.load();
          if (!v || v->check != v->n * 7 + 1) torn.fetch_add(1);
        }
      });
    }
    std::thread swapper([&] {
      for (int i = 1; i <= kSwaps; ++i) cell.store(std::make_shared<Value>(i, dead));
    });
    int exchanged = 0;
    for (int i = 0; i < kSwaps; ++i) {
      auto expected = cell.load();
      if (cell.compare_exchange_strong(expected, std::make_shared<Value>(-1 - i, dead))) ++exchanged;
      else EXPECT_TRUE(expected);  // a failed exchange hands back what the cell held
    }
    swapper.join();
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(exchanged, 0);
    // A copy with the same pointer but other ownership is not the stored value.
    auto held = cell.load();
    std::shared_ptr<Value> alias(std::shared_ptr<int>(), held.get());
    EXPECT_FALSE(cell.compare_exchange_strong(alias, nullptr));
    EXPECT_EQ(alias, held);
    EXPECT_EQ(dead.load(), kSwaps + kSwaps);  // every value but the last stored one is gone
  }
  EXPECT_EQ(dead.load(), 2 * kSwaps + 1);
}

}  // namespace
}  // namespace qoz::base
