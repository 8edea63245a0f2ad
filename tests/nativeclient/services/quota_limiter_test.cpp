#include "nativeclient/services/quota_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "base/virtual_clock.hpp"
#include "tests/base/toolkit_test_support.hpp"

namespace qoz::nc {
namespace {

using boost::asio::awaitable;
using Outcome = QuotaAcquireOutcome;

awaitable<Outcome> take(std::shared_ptr<QuotaLimiter> q, std::uint64_t n, QuotaWaitPolicy policy = QuotaWaitPolicy::wait(),
                        QuotaModeFlag mode = {}, const Cancellation* cancel = nullptr) {
  co_return co_await q->acquire(n, std::move(policy), std::move(mode), cancel);
}

QuotaModeFlag flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

TEST(QuotaLimiter, UnlimitedGrantsEverythingAndCountsNothing) {
  base::testing::Loop loop;
  auto q = QuotaLimiter::create(0);
  auto task = loop.spawn(take(q, 1ull << 62));
  EXPECT_EQ(loop.finish(task).value(), Outcome::acquired);
  EXPECT_TRUE(q->try_acquire(1ull << 62, flag(false)));
  q->release(12345);
  EXPECT_EQ(q->used(), 0u);
  EXPECT_FALSE(q->limit_reached());
}

TEST(QuotaLimiter, ReservesUpToTheCapInclusive) {
  auto q = QuotaLimiter::create(100);
  EXPECT_TRUE(q->try_acquire(60));
  EXPECT_FALSE(q->try_acquire(41));
  EXPECT_TRUE(q->try_acquire(40));  // exactly cap - used
  EXPECT_TRUE(q->limit_reached());
  q->release(100);
  EXPECT_TRUE(q->try_acquire(30));
  EXPECT_FALSE(q->try_acquire(21, flag(false)));  // half cap 50
  EXPECT_TRUE(q->try_acquire(20, flag(false)));
  EXPECT_EQ(q->used(), 50u);
}

TEST(QuotaLimiter, ReleasingMoreThanHeldStopsAtZero) {
  auto q = QuotaLimiter::create(100);
  ASSERT_TRUE(q->try_acquire(10));
  q->release(25);
  EXPECT_EQ(q->used(), 0u);
  EXPECT_TRUE(q->try_acquire(100));
}

TEST(QuotaLimiter, ReleaseWakesFullWaitersAlwaysAndHalfWaitersBelowHalf) {
  base::testing::Loop loop;
  auto q = QuotaLimiter::create(100);
  ASSERT_TRUE(q->try_acquire(60));
  auto half = loop.spawn(take(q, 10, QuotaWaitPolicy::wait(), flag(false)));
  auto full = loop.spawn(take(q, 45));
  loop.settle();
  EXPECT_EQ(q->wait_count(), 2u);
  q->release(5);  // left 55: only the full queue
  loop.settle();
  ASSERT_TRUE(full.is_finished());
  EXPECT_EQ(full.join_blocking().value(), Outcome::acquired);
  EXPECT_FALSE(half.is_finished());
  EXPECT_EQ(q->used(), 100u);
  q->release(60);  // left 40 < 50: both queues
  EXPECT_EQ(loop.finish(half).value(), Outcome::acquired);
  EXPECT_EQ(q->used(), 50u);
  EXPECT_EQ(q->wait_count(), 0u);
}

TEST(QuotaLimiter, HalfWaiterRereadsTheFlagWhenWoken) {
  base::testing::Loop loop;
  auto q = QuotaLimiter::create(100);
  ASSERT_TRUE(q->try_acquire(30));
  auto mode = flag(false);
  auto waiter = loop.spawn(take(q, 30, QuotaWaitPolicy::wait(), mode));
  loop.settle();
  mode->store(true);  // does not wake it by itself
  loop.settle();
  EXPECT_FALSE(waiter.is_finished());
  ASSERT_TRUE(q->try_acquire(15));
  q->release(15);  // leaves 30 < 50
  EXPECT_EQ(loop.finish(waiter).value(), Outcome::acquired);
  EXPECT_EQ(q->used(), 60u);
}

TEST(QuotaLimiter, FlaggedRequestOverTheFullLimitIsRefusedWithoutCharging) {
  base::testing::Loop loop;
  auto q = QuotaLimiter::create(100);
  ASSERT_TRUE(q->try_acquire(30));
  auto over = loop.spawn(take(q, 80, QuotaWaitPolicy::wait(), flag(true)));
  EXPECT_EQ(loop.finish(over).value(), Outcome::over_full_limit);
  EXPECT_EQ(q->used(), 30u);
  // Half mode first, then the flag turns true while it waits: woken, it ends OverFullLimit.
  auto mode = flag(false);
  auto later = loop.spawn(take(q, 80, QuotaWaitPolicy::wait(), mode));
  loop.settle();
  mode->store(true);
  ASSERT_TRUE(q->try_acquire(1));
  q->release(1);
  EXPECT_EQ(loop.finish(later).value(), Outcome::over_full_limit);
  EXPECT_EQ(q->used(), 30u);
  EXPECT_EQ(q->wait_count(), 0u);
}

TEST(QuotaLimiter, PauseWaitsSecondsPlusATenthThenGivesUp) {
  base::testing::Loop loop;  // outlives the clock, which fails any sleeper left onto it
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  auto q = QuotaLimiter::create(100);
  ASSERT_TRUE(q->try_acquire(100));
  auto paused = loop.spawn(take(q, 10, QuotaWaitPolicy::pause(true, 2)));
  loop.settle();
  q->release(100);  // room appears meanwhile: the pause never retries
  vclock.advance(std::chrono::milliseconds(2099));
  loop.settle();
  EXPECT_FALSE(paused.is_finished());
  vclock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(loop.finish(paused).value(), Outcome::gave_up);
  EXPECT_EQ(q->used(), 0u);
  EXPECT_EQ(q->wait_count(), 0u);
}

TEST(QuotaLimiter, PauseGivesUpAtOnce) {
  struct Case {
    const char* name;
    QuotaWaitPolicy policy;
  };
  const std::vector<Case> cases = {
      {"disabled", QuotaWaitPolicy::pause(false, 5)},
      {"zero seconds", QuotaWaitPolicy::pause(true, 0)},
      {"negative seconds", QuotaWaitPolicy::pause(true, -3)},
      {"stop test", QuotaWaitPolicy::pause(true, 5, [] { return true; })},
  };
  for (const auto& c : cases) {
    base::testing::Loop loop;
    auto q = QuotaLimiter::create(10);
    ASSERT_TRUE(q->try_acquire(10));
    auto task = loop.spawn(take(q, 1, c.policy));
    EXPECT_EQ(loop.finish(task).value(), Outcome::gave_up) << c.name;
  }
}

TEST(QuotaLimiter, CancellationEndsTheWaitAndReservesNothing) {
  base::testing::Loop loop;
  auto q = QuotaLimiter::create(10);
  ASSERT_TRUE(q->try_acquire(10));
  auto abort = std::make_shared<base::Notify>();
  bool errored = false;
  Cancellation cancel{{abort}, [&] { return errored; }};
  auto waiting = loop.spawn(take(q, 5, QuotaWaitPolicy::wait(), {}, &cancel));
  loop.settle();
  EXPECT_EQ(q->wait_count(), 1u);
  abort->notify_all();
  EXPECT_EQ(loop.finish(waiting).value(), Outcome::cancelled);
  EXPECT_EQ(q->wait_count(), 0u);
  EXPECT_EQ(q->used(), 10u);

  errored = true;  // already cancelled before the wait
  auto refused = loop.spawn(take(q, 5, QuotaWaitPolicy::wait(), {}, &cancel));
  EXPECT_EQ(loop.finish(refused).value(), Outcome::cancelled);
  EXPECT_EQ(q->wait_count(), 0u);
}

TEST(QuotaLimiter, AbandonedWaitLeavesNoTrace) {
  base::testing::Loop loop;
  auto q = QuotaLimiter::create(10);
  ASSERT_TRUE(q->try_acquire(10));
  auto waiting = loop.spawn(take(q, 5));
  loop.settle();
  EXPECT_EQ(q->wait_count(), 1u);
  waiting.abort();
  loop.settle();
  EXPECT_EQ(q->wait_count(), 0u);
  q->release(10);
  EXPECT_EQ(q->used(), 0u);
}

// Many takers on several threads, a third of them cancelled while they may be waiting: the limit is
// never exceeded, and at the end nothing is reserved and nobody is counted as waiting.
TEST(QuotaLimiter, ConcurrentTakersWithCancellationLeakNothing) {
  base::Runtime runtime({.worker_threads = 4, .name = "quota"});
  constexpr std::uint64_t kLimit = 1000;
  auto q = QuotaLimiter::create(kLimit);
  std::atomic<bool> exceeded{false};
  auto abort = std::make_shared<base::Notify>();
  std::vector<base::JoinHandle<int>> tasks;
  for (int i = 0; i < 64; ++i) {
    tasks.push_back(runtime.spawn([](std::shared_ptr<QuotaLimiter> q, std::shared_ptr<base::Notify> abort, int seed,
                                     std::atomic<bool>& exceeded) -> awaitable<int> {
      std::mt19937 rng(seed);
      Cancellation cancel{{abort}, {}};
      int granted = 0;
      for (int round = 0; round < 200; ++round) {
        const std::uint64_t n = 1 + rng() % 300;
        const bool cancellable = seed % 3 == 0;
        auto outcome = co_await q->acquire(n, QuotaWaitPolicy::wait(), {}, cancellable ? &cancel : nullptr);
        if (outcome != Outcome::acquired) continue;
        if (q->used() > kLimit) exceeded = true;
        ++granted;
        co_await base::yield_now();
        q->release(n);
      }
      co_return granted;
    }(q, abort, i, exceeded)));
  }
  std::thread canceller([&] {
    for (int i = 0; i < 200; ++i) {
      abort->notify_all();
      std::this_thread::yield();
    }
  });
  canceller.join();
  for (auto& task : tasks) {
    auto joined = runtime.block_on(task.join());
    ASSERT_TRUE(joined && *joined);
  }
  EXPECT_FALSE(exceeded.load());
  EXPECT_EQ(q->used(), 0u);
  EXPECT_EQ(q->wait_count(), 0u);
}

}  // namespace
}  // namespace qoz::nc
