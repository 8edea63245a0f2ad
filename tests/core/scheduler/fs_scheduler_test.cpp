#include "core/scheduler/fs_scheduler.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <mutex>
#include <numeric>
#include <thread>

#include "base/log_capture.hpp"
#include "base/notify.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "base/virtual_clock.hpp"
#include "core/scheduler/blocking_call.hpp"
#include "core/scheduler/blocking_lock.hpp"
#include "tests/base/toolkit_test_support.hpp"

namespace qoz::fs {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

std::shared_ptr<FsScheduler> make_scheduler(std::uint64_t meta, std::uint64_t io,
                                            std::optional<std::uint64_t> io_capacity = std::nullopt) {
  SchedulerSettings s;
  s.max_meta_threads = meta;
  s.max_io_threads = io;
  s.io_queue_capacity = io_capacity;
  s.parallelism = 4;
  return FsScheduler::create(s);
}

TEST(FsScheduler, QueueSizesFromSettings) {
  struct Case {
    std::optional<std::uint64_t> meta, io, meta_cap, io_cap;
    std::uint64_t want_meta, want_meta_cap, want_io, want_io_cap;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 8, 64, 8, 64},
      {0, 0, std::nullopt, std::nullopt, 8, 64, 8, 64},  // 0 behaves as unset
      {2, 20, std::nullopt, std::nullopt, 2, 16, 20, 128},
      {16, 3, std::nullopt, std::nullopt, 16, 128, 3, 24},
      {1, 1, 5, 7, 1, 5, 1, 7},
  };
  for (const auto& c : cases) {
    SchedulerSettings s{c.meta, c.io, c.meta_cap, c.io_cap, 8};
    auto sched = FsScheduler::create(s);
    EXPECT_EQ(sched->meta_queue().concurrency, c.want_meta);
    EXPECT_EQ(sched->meta_queue().capacity, c.want_meta_cap);
    EXPECT_EQ(sched->io_queue().concurrency, c.want_io);
    EXPECT_EQ(sched->io_queue().capacity, c.want_io_cap);
  }
  EXPECT_TRUE(queue_for_op(FsOp::Reserved17));
  EXPECT_FALSE(queue_for_op(FsOp::Reserved4));
  EXPECT_TRUE(queue_for_op(FsOp::Rename));
  EXPECT_FALSE(queue_for_op(FsOp::Mkdir));
}

TEST(FsScheduler, IdsDifferAndStopRefusesNewRequests) {
  auto a = make_scheduler(1, 1);
  auto b = make_scheduler(1, 1);
  EXPECT_LT(a->id(), b->id());
  a->stop_scheduler();  // nothing in flight: returns at once
  EXPECT_EQ(a->enter_request_scope().error(), FsError::errno_value(err::eintr));
  EXPECT_EQ(a->in_flight(), 0u);
  auto r = submit_request(a, FsOp::GetAttr, [] { return std::expected<int, FsError>(1); });
  EXPECT_EQ(r.error(), FsError::errno_value(err::eintr));
}

TEST(FsScheduler, NestedSubmitsRunInline) {
  auto sched = make_scheduler(1, 1);
  // A Flush submitting a Flush, and an Overwrite submitting a getattr while the only metadata
  // permit is held elsewhere.
  auto flush = submit_request(sched, FsOp::Flush, [&] {
    return submit_request(sched, FsOp::Flush, [] { return std::expected<int, FsError>(7); });
  });
  EXPECT_EQ(flush.value(), 7);
  {
    auto meta_permit = base::Semaphore::try_acquire_owned(sched->meta_queue().concurrency_sem);
    ASSERT_TRUE(meta_permit);
    auto overwrite = submit_request(sched, FsOp::SetFileSize, [&] {
      return submit_request(sched, FsOp::GetAttr, [] { return std::expected<int, FsError>(3); });
    });
    EXPECT_EQ(overwrite.value(), 3);
    EXPECT_EQ(sched->in_flight(), 0u);
  }
  // Which scheduler and which queue a body runs under; another scheduler's request is not
  // "current" for this one.
  auto other = make_scheduler(1, 1);
  struct Case {
    std::shared_ptr<FsScheduler> runs_on;
    FsOp op;
    bool current, meta_queue, io_queue;
  } cases[] = {
      {sched, FsOp::GetAttr, true, true, false},
      {sched, FsOp::Write, true, false, true},
      {other, FsOp::GetAttr, false, false, false},
      {other, FsOp::Write, false, false, false},
  };
  for (const auto& c : cases) {
    submit_request(c.runs_on, c.op, [&] {
      EXPECT_TRUE(in_scheduler_context());
      EXPECT_EQ(is_current_scheduler(*sched), c.current);
      EXPECT_EQ(current_scheduler_matches(*sched, false), c.meta_queue);
      EXPECT_EQ(current_scheduler_matches(*sched, true), c.io_queue);
      // Work scoped outside any request sees none, whatever the thread's slot holds.
      EXPECT_FALSE(is_current_scheduler(*sched, ContextCapture(RequestContextPtr{})));
      return std::expected<int, FsError>(0);
    });
  }
  EXPECT_FALSE(is_current_scheduler(*sched));
  EXPECT_FALSE(current_scheduler_matches(*sched, false));
}

TEST(FsScheduler, SynchronousRequestsWaitForAPermitOfTheirQueue) {
  auto sched = make_scheduler(1, 1);
  std::promise<void> release_first;
  std::latch first_running(1);
  std::thread first([&] {
    submit_request(sched, FsOp::GetAttr, [&] {
      first_running.count_down();
      release_first.get_future().wait();
      return std::expected<int, FsError>(0);
    });
  });
  first_running.wait();
  // The I/O queue is free.
  EXPECT_TRUE(submit_request(sched, FsOp::Read, [] { return std::expected<int, FsError>(1); }));
  auto second = std::async(std::launch::async, [&] {
    return submit_request(sched, FsOp::GetAttr, [] { return std::expected<int, FsError>(2); });
  });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  release_first.set_value();
  EXPECT_EQ(second.get().value(), 2);
  first.join();
  EXPECT_EQ(sched->in_flight(), 0u);
}

TEST(FsScheduler, TryBeginStartsOnlyWhatCanStartAtOnce) {
  auto sched = make_scheduler(1, 1);
  {
    auto first = SyncRequest::try_begin(sched, FsOp::Write);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->nested());
    EXPECT_EQ(sched->in_flight(), 1u);
    // The I/O queue's only permit is held by this thread's request: a second one on another thread
    // is refused at once and holds nothing.
    auto elsewhere = [&](FsOp op) {
      auto started = [&sched, op] { return SyncRequest::try_begin(sched, op).has_value(); };
      return std::async(std::launch::async, started).get();
    };
    EXPECT_FALSE(elsewhere(FsOp::Write));
    EXPECT_EQ(sched->in_flight(), 1u);
    // The metadata queue is free; on the same thread the request nests.
    EXPECT_TRUE(elsewhere(FsOp::GetAttr));
    auto nested = SyncRequest::try_begin(sched, FsOp::Write);
    ASSERT_TRUE(nested);
    EXPECT_TRUE(nested->nested());
  }
  EXPECT_EQ(sched->in_flight(), 0u);
  sched->stop_scheduler();
  EXPECT_FALSE(SyncRequest::try_begin(sched, FsOp::Write));
  EXPECT_EQ(sched->in_flight(), 0u);
}

TEST(FsScheduler, SpawnedRequestQueuesAndRunsWhenAPermitFrees) {
  base::Runtime runtime({.worker_threads = 2, .name = "sched"});
  auto sched = make_scheduler(1, 1);
  auto held = base::Semaphore::try_acquire_owned(sched->io_queue().concurrency_sem);
  ASSERT_TRUE(held);
  std::promise<bool> ran;
  auto spawned = spawn_request(sched, runtime.executor(), true, "read",
                               [&](RequestContextPtr ctx) -> awaitable<void> {
                                 ran.set_value(ctx && ctx->io_queue() &&
                                               in_scheduler_context(ContextCapture(ctx)) == ctx);
                                 co_return;
                               });
  ASSERT_TRUE(spawned);
  EXPECT_EQ(sched->io_queue().queued.load(), 1);
  EXPECT_EQ(sched->in_flight(), 1u);
  held->release();
  EXPECT_TRUE(ran.get_future().get());
  sched->stop_scheduler();  // waits for the request's scope
  EXPECT_EQ(sched->io_queue().queued.load(), 0);
  // The stop closed the admission semaphore: only the concurrency permits can still be counted.
  EXPECT_EQ(base::testing::free_permits(sched->io_queue().concurrency_sem), 1u);
}

// Requests of one pin run in the order they were spawned, also while a single concurrency
// permit is taken and given back between the spawns.
TEST(FsScheduler, PinnedRequestsRunInSpawnOrder) {
  base::Runtime runtime({.worker_threads = 4, .name = "sched"});
  auto sched = make_scheduler(1, 1, /*io_capacity=*/64);
  std::mutex mutex;
  std::vector<int> order;
  for (int i = 0; i < 40; ++i) {
    auto spawned = spawn_request(
        sched, runtime.executor(), true, "read",
        [&, i](RequestContextPtr) -> awaitable<void> {
          {
            std::lock_guard lock(mutex);
            order.push_back(i);
          }
          co_await base::yield_now();  // holds the only permit across a hand-over
        },
        /*pin=*/5);
    ASSERT_TRUE(spawned);
  }
  sched->stop_scheduler();  // waits for every request
  std::vector<int> expected(40);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(base::testing::free_permits(sched->io_queue().concurrency_sem), 1u);
}

// The single runtime worker of `runtime` stays busy until the returned promise is set: the tasks
// spawned meanwhile have not started.
std::promise<void> occupy_worker(base::Runtime& runtime) {
  std::promise<void> release;
  std::latch busy(1);
  runtime.spawn([](std::shared_future<void> until, std::latch& started) -> awaitable<void> {
    started.count_down();
    until.wait();
    co_return;
  }(release.get_future().share(), busy)).detach();
  busy.wait();
  return release;
}

// A spawned request that cannot start at once takes its place among the permit's waiters when it
// is admitted, not when its task first runs: a synchronous submit that comes later gets the
// permit after it, pinned or not, although the request's task has not started when the permit
// frees.
TEST(FsScheduler, SpawnedRequestQueuedBeforeASynchronousSubmitGetsThePermitFirst) {
  for (const std::optional<std::size_t> pin : {std::optional<std::size_t>(), std::optional<std::size_t>(3)}) {
    SCOPED_TRACE(pin ? "pinned" : "not pinned");
    base::Runtime runtime({.worker_threads = 1, .name = "sched"});
    auto sched = make_scheduler(1, 1);
    auto held = base::Semaphore::try_acquire_owned(sched->io_queue().concurrency_sem);
    ASSERT_TRUE(held);
    std::mutex mutex;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
      std::lock_guard lock(mutex);
      order.push_back(std::move(what));
    };
    auto worker = occupy_worker(runtime);
    auto spawned = spawn_request(
        sched, runtime.executor(), true, "read",
        [&](RequestContextPtr) -> awaitable<void> {
          note("read");
          co_return;
        },
        pin);
    ASSERT_TRUE(spawned);
    EXPECT_EQ(sched->io_queue().queued.load(), 1);
    std::thread flush([&] {
      auto done = submit_request(sched, FsOp::Flush, [&] {
        note("flush");
        return std::expected<int, FsError>(0);
      });
      EXPECT_TRUE(done);
    });
    while (sched->io_queue().waiting.load() != 1) std::this_thread::yield();  // the flush is admitted
    held->release();
    worker.set_value();
    flush.join();
    sched->stop_scheduler();
    EXPECT_EQ(order, (std::vector<std::string>{"read", "flush"}));
    EXPECT_EQ(sched->io_queue().queued.load(), 0);
    EXPECT_EQ(base::testing::free_permits(sched->io_queue().concurrency_sem), 1u);
  }
}

// A permit that frees while a spawn waits for capacity is taken at admission: the capacity permit
// goes back at once and the request is never counted as queued, though its task has not started.
TEST(FsScheduler, SpawnTakesAPermitThatFreedWhileItWaitedForCapacity) {
  base::Runtime runtime({.worker_threads = 1, .name = "sched"});
  auto sched = make_scheduler(1, 1, /*io_capacity=*/1);
  auto& q = sched->io_queue();
  auto permit = base::Semaphore::try_acquire_owned(q.concurrency_sem);
  auto capacity = base::Semaphore::try_acquire_owned(q.capacity_sem);
  ASSERT_TRUE(permit && capacity);
  auto worker = occupy_worker(runtime);
  std::thread spawner([&] {
    auto spawned = spawn_request(sched, runtime.executor(), true, "write",
                                 [](RequestContextPtr) -> awaitable<void> { co_return; });
    EXPECT_TRUE(spawned);
  });
  while (q.waiting.load() != 1) std::this_thread::yield();  // admitted, on its way to the capacity wait
  permit->release();
  capacity->release();
  spawner.join();
  EXPECT_EQ(q.queued.load(), 0);
  EXPECT_EQ(base::testing::free_permits(q.capacity_sem), 1u);
  EXPECT_EQ(base::testing::free_permits(q.concurrency_sem), 0u);
  worker.set_value();
  sched->stop_scheduler();
  EXPECT_EQ(base::testing::free_permits(q.concurrency_sem), 1u);
}

TEST(FsScheduler, PanickingRequestIsContainedAndGivesEverythingBack) {
  base::log::LogCapture capture("error");
  base::Runtime runtime({.worker_threads = 1, .name = "sched"});
  auto sched = make_scheduler(1, 1);
  auto spawned = spawn_request(sched, runtime.executor(), false, "readdir",
                               [](RequestContextPtr) -> awaitable<void> {
                                 throw std::runtime_error("boom");
                                 co_return;
                               });
  ASSERT_TRUE(spawned);
  sched->stop_scheduler();
  EXPECT_EQ(capture.count("filesystem request panicked; owned reply and leases were released"), 1u);
  EXPECT_EQ(capture.events().front().field("op"), "readdir");
  EXPECT_EQ(base::testing::free_permits(sched->meta_queue().concurrency_sem), 1u);
}

TEST(FsScheduler, SpawnAfterStopIsRejectedWithTheBodyHandedBack) {
  base::Runtime runtime({.worker_threads = 1, .name = "sched"});
  auto sched = make_scheduler(1, 1);
  sched->stop_scheduler();
  bool polled = false;
  auto r = spawn_request(sched, runtime.executor(), true, "write",
                         [&](RequestContextPtr) -> awaitable<void> {
                           polled = true;
                           co_return;
                         });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "scheduler stopped");
  EXPECT_EQ(r.error().label, "write");
  EXPECT_TRUE(r.error().body);
  EXPECT_FALSE(polled);
}

TEST(FsScheduler, QueuePermitWaitsAreCountedAndStoppedWaitsFail) {
  base::Runtime runtime({.worker_threads = 2, .name = "sched"});
  auto sched = make_scheduler(1, 1, /*io_capacity=*/1);
  auto& q = sched->io_queue();
  // A free permit: no queued count.
  auto first = runtime.block_on(acquire_queue_permit(q, sched)).value().value();
  EXPECT_EQ(q.queued.load(), 0);
  auto queued = runtime.spawn(acquire_queue_permit(q, sched));
  while (q.queued.load() != 1) std::this_thread::yield();
  auto over_capacity = runtime.spawn(acquire_queue_permit(q, sched));
  while (base::testing::free_permits(q.capacity_sem) != 0 || q.queued.load() != 1) std::this_thread::yield();
  {
    std::thread stopper([&] { sched->stop_scheduler(); });
    auto refused = over_capacity.join_blocking().value();
    EXPECT_EQ(refused.error(), FsError::errno_value(err::eintr));
    first.release();  // the queued one is still served
    auto served = queued.join_blocking().value();
    EXPECT_TRUE(served);
    stopper.join();
  }
  EXPECT_EQ(q.queued.load(), 0);
}

TEST(BlockingWaits, RefusedOnARuntimeWorker) {
  base::Runtime runtime({.worker_threads = 1, .name = "bw"});
  auto mutex = std::make_shared<base::Mutex>();
  auto held = mutex->try_lock();
  auto from_worker = runtime.block_on([&]() -> awaitable<std::pair<bool, bool>> {
    auto lock = blocking_lock(mutex);
    auto call = blocking_call(runtime.executor(), "test", std::nullopt,
                              [](ContextCapture) -> awaitable<int> { co_return 1; });
    co_return std::make_pair(!lock && lock.error().is_internal(),
                             !call && call.error() == BlockingCallError::runtime_worker);
  }());
  EXPECT_TRUE(from_worker->first);
  EXPECT_TRUE(from_worker->second);
  // From a plain thread the lock is granted once released by a runtime task.
  auto releaser = runtime.spawn([](base::MutexGuard guard) -> awaitable<void> {
    co_await base::sleep_for(10ms);
    guard.unlock();
  }(std::move(*held)));
  auto lock = blocking_lock(mutex);
  EXPECT_TRUE(lock);
  releaser.join_blocking();
}

TEST(BlockingCall, ValuesWarningsTimeoutsAndPanics) {
  base::Runtime runtime({.worker_threads = 2, .name = "bc"});  // outlives the clock
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  base::log::LogCapture capture("warn");

  auto quick = blocking_call(runtime.executor(), "quick", std::nullopt,
                             [](ContextCapture) -> awaitable<int> { co_return 5; });
  EXPECT_EQ(quick.value(), 5);
  EXPECT_TRUE(capture.events().empty());

  // About 70 seconds without a limit: two warnings, then the value.
  std::thread advancer([&] {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(vclock.wait_for_sleepers(2));
      vclock.advance(i < 2 ? 30s : 10s);
    }
  });
  auto slow = blocking_call(runtime.executor(), "slow", std::nullopt,
                            [](ContextCapture) -> awaitable<int> {
                              co_await base::sleep_for(70s);
                              co_return 9;
                            });
  advancer.join();
  EXPECT_EQ(slow.value(), 9);
  EXPECT_EQ(capture.count("blocking_call: still waiting for async task"), 2u);
  auto warns = capture.events();
  EXPECT_EQ(warns[0].field("elapsed_ms"), "30000");
  EXPECT_EQ(warns[1].field("elapsed_ms"), "60000");
  EXPECT_EQ(warns[1].field("label"), "slow");
  capture.clear();

  // A hard limit of 30 s on work that never ends.
  std::thread limiter([&] {
    ASSERT_TRUE(vclock.wait_for_sleepers(3));
    vclock.advance(30s);
  });
  auto stuck = blocking_call(runtime.executor(), "fh_table::shutdown_drain", 30s,
                             [](ContextCapture) -> awaitable<int> {
                               co_await base::sleep_for(std::chrono::hours(1));
                               co_return 0;
                             });
  limiter.join();
  EXPECT_EQ(stuck.error(), BlockingCallError::dropped);
  ASSERT_EQ(capture.count("exceeded hard timeout"), 1u);
  for (const auto& e : capture.events()) {
    if (e.level == base::log::Level::error) {
      EXPECT_EQ(e.field("timeout_secs"), "30");
      EXPECT_EQ(e.field("label"), "fh_table::shutdown_drain");
    }
  }
  capture.clear();

  auto panicked = blocking_call(runtime.executor(), "p", std::nullopt,
                                [](ContextCapture) -> awaitable<int> {
                                  throw std::runtime_error("x");
                                  co_return 0;
                                });
  EXPECT_EQ(panicked.error(), BlockingCallError::dropped);
  EXPECT_EQ(capture.count("exceeded hard timeout"), 0u);
}

}  // namespace
}  // namespace qoz::fs
