#include "nativeclient/services/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/runtime.hpp"
#include "tests/base/toolkit_test_support.hpp"

namespace qoz::nc {
namespace {

using boost::asio::awaitable;
constexpr std::uint64_t MiB = 1024 * 1024;

awaitable<std::optional<PoolBuffer>> take_buffer(std::shared_ptr<BufferPool> pool,
                                                 const Cancellation* cancel = nullptr) {
  co_return co_await pool->acquire(cancel);
}

TEST(BufferPool, ConstructionDefaultsAndSizes) {
  struct Case {
    std::int64_t block, total;
    std::uint64_t want_block, want_count;
  };
  for (const auto& c : {Case{0, 0, 4 * MiB, 5}, Case{1 * MiB, 3 * MiB, 1 * MiB, 3}, Case{-1, 100, 4 * MiB, 5},
                        Case{2 * MiB, 1 * MiB, 2 * MiB, 5}}) {
    auto pool = BufferPool::create(c.block, c.total, QuotaLimiter::create(0));
    ASSERT_TRUE(pool);
    EXPECT_EQ((*pool)->block_size(), c.want_block);
    EXPECT_EQ((*pool)->max_cached(), c.want_count);
    EXPECT_EQ((*pool)->stats().cached, c.want_count);
  }
}

TEST(BufferPool, QuotaTooSmallForOnePartPerWriterIsRefused) {
  // 10 MiB of buffers, 8 MiB parts of two 4 MiB blocks, two writers: 16 MiB needed.
  auto refused = BufferPool::create(0, 0, QuotaLimiter::create(10 * MiB), {8 * MiB, 2});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("cannot hold one part of 8388608 bytes"), std::string::npos) << refused.error();
  EXPECT_TRUE(BufferPool::create(0, 0, QuotaLimiter::create(16 * MiB), {8 * MiB, 2}));
  EXPECT_TRUE(BufferPool::create(0, 0, QuotaLimiter::create(0), {8 * MiB, 100}));
  // A part that is not a whole number of blocks still takes whole blocks.
  EXPECT_FALSE(BufferPool::create(0, 0, QuotaLimiter::create(7 * MiB), {5 * MiB, 1}));
}

TEST(BufferPool, BuffersCarryQuotaOnlyWhileOut) {
  base::testing::Loop loop;
  auto limiter = QuotaLimiter::create(20 * MiB);
  auto pool = *BufferPool::create(1 * MiB, 2 * MiB, limiter);
  std::vector<PoolBuffer> out;
  for (int i = 0; i < 3; ++i) {
    auto task = loop.spawn(take_buffer(pool));
    auto got = loop.finish(task).value();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->capacity(), 1 * MiB);
    EXPECT_EQ(got->size(), 0u);
    out.push_back(std::move(*got));
  }
  EXPECT_EQ(limiter->used(), 3 * MiB);
  EXPECT_EQ(pool->stats().cached, 0u);
  EXPECT_EQ(pool->stats().allocated, 1u);  // the third came from a fresh allocation
  std::byte b{7};
  out[0].append(&b, 1);
  for (auto& buffer : out) pool->release(std::move(buffer));
  EXPECT_EQ(limiter->used(), 0u);
  EXPECT_EQ(pool->stats().cached, 2u);  // the registry keeps at most max_cached
  auto again = loop.spawn(take_buffer(pool));
  EXPECT_EQ(loop.finish(again).value()->size(), 0u);
}

TEST(BufferPool, ForeignBufferIsFreedWithoutQuota) {
  auto limiter = QuotaLimiter::create(20 * MiB);
  auto pool = *BufferPool::create(4 * MiB, 0, limiter);
  ASSERT_TRUE(limiter->try_acquire(4 * MiB));
  pool->release(PoolBuffer::allocate(1 * MiB));
  EXPECT_EQ(limiter->used(), 4 * MiB);
  pool->discard(pool->take_block());
  EXPECT_EQ(limiter->used(), 0u);
}

TEST(BufferPool, HalfModeTakeNeverWaits) {
  auto limiter = QuotaLimiter::create(100 * MiB);
  auto pool = *BufferPool::create(4 * MiB, 0, limiter);
  ASSERT_TRUE(limiter->try_acquire(47 * MiB));
  EXPECT_FALSE(pool->try_acquire_half());  // 47 + 4 > 50
  limiter->release(1 * MiB);
  auto got = pool->try_acquire_half();  // 46 + 4 = 50
  ASSERT_TRUE(got);
  EXPECT_EQ(limiter->used(), 50 * MiB);
}

TEST(BufferPool, CancelledTakerGetsNothingAndReservesNothing) {
  base::testing::Loop loop;
  auto limiter = QuotaLimiter::create(4 * MiB);
  auto pool = *BufferPool::create(4 * MiB, 0, limiter);
  auto held = loop.spawn(take_buffer(pool));
  auto first = loop.finish(held).value();
  ASSERT_TRUE(first);
  auto abort = std::make_shared<base::Notify>();
  Cancellation cancel{{abort}, {}};
  auto waiting = loop.spawn(take_buffer(pool, &cancel));
  loop.settle();
  abort->notify_all();
  EXPECT_FALSE(loop.finish(waiting).value());
  EXPECT_EQ(limiter->used(), 4 * MiB);
  pool->release(std::move(*first));
  EXPECT_EQ(limiter->used(), 0u);
}

// Takers and returners on several threads, with some takers cancelled and some buffers returned
// from plain threads: at the end no quota is held and the registry holds at most max_cached.
TEST(BufferPool, ConcurrentTakersLeakNoQuota) {
  base::Runtime runtime({.worker_threads = 4, .name = "pool"});
  auto limiter = QuotaLimiter::create(8 * 64 * 1024);
  auto pool = *BufferPool::create(64 * 1024, 4 * 64 * 1024, limiter);
  auto abort = std::make_shared<base::Notify>();
  std::vector<base::JoinHandle<void>> tasks;
  for (int i = 0; i < 32; ++i) {
    tasks.push_back(runtime.spawn([](std::shared_ptr<BufferPool> pool, std::shared_ptr<base::Notify> abort,
                                     int seed) -> awaitable<void> {
      Cancellation cancel{{abort}, {}};
      std::mt19937 rng(seed);
      for (int round = 0; round < 100; ++round) {
        // One buffer at a time: a taker holding some while waiting for more could wait forever.
        auto got = co_await pool->acquire(seed % 2 ? &cancel : nullptr);
        const int spins = static_cast<int>(rng() % 3);
        for (int k = 0; k < spins; ++k) co_await base::yield_now();
        if (got) pool->release(std::move(*got));
      }
    }(pool, abort, i)));
  }
  std::thread canceller([&] {
    for (int i = 0; i < 500; ++i) {
      abort->notify_all();
      std::this_thread::yield();
    }
  });
  canceller.join();
  for (auto& task : tasks) ASSERT_TRUE(runtime.block_on(task.join()));
  EXPECT_EQ(limiter->used(), 0u);
  EXPECT_EQ(limiter->wait_count(), 0u);
  EXPECT_LE(pool->stats().cached, pool->max_cached());
}

}  // namespace
}  // namespace qoz::nc
