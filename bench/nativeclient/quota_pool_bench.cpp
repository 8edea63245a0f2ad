// Take/release throughput of the quota limiter and the buffer pool, from 1 to 8 threads at once.
//  - QuotaTryAcquire: the lock-free fast path (one compare-and-swap each way), under a limit that
//    always has room.
//  - PoolTakeRelease: a block taken under the quota and given back to the registry.
//  - AsyncContended: 8 runtime workers, 64 tasks taking and giving back blocks through the
//    asynchronous path under a quota of 16 blocks, so that takers wait and are woken.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "base/runtime.hpp"
#include "nativeclient/services/buffer_pool.hpp"
#include "nativeclient/services/quota_limiter.hpp"

namespace {

using namespace qoz;

nc::QuotaLimiter& shared_quota() {
  static nc::QuotaLimiter quota(1ull << 40);
  return quota;
}

void QuotaTryAcquire(benchmark::State& state) {
  auto& quota = shared_quota();
  for (auto _ : state) {
    if (!quota.try_acquire(4096)) state.SkipWithError("no room");
    quota.release(4096);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(QuotaTryAcquire)->ThreadRange(1, 8)->UseRealTime();

nc::BufferPool& shared_pool() {
  static auto pool = *nc::BufferPool::create(64 * 1024, 16 * 64 * 1024, nc::QuotaLimiter::create(1ull << 40));
  return *pool;
}

void PoolTakeRelease(benchmark::State& state) {
  auto& pool = shared_pool();
  auto& limiter = *pool.limiter();
  for (auto _ : state) {
    if (!limiter.try_acquire(pool.block_size())) state.SkipWithError("no room");
    auto block = pool.take_block();
    benchmark::DoNotOptimize(block.data());
    pool.release(std::move(block));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PoolTakeRelease)->ThreadRange(1, 8)->UseRealTime();

void AsyncContended(benchmark::State& state) {
  base::Runtime runtime({.worker_threads = 8, .name = "bench"});
  auto pool = *nc::BufferPool::create(64 * 1024, 16 * 64 * 1024, nc::QuotaLimiter::create(16 * 64 * 1024));
  constexpr int kTasks = 64;
  constexpr int kRounds = 2000;
  for (auto _ : state) {
    std::vector<base::JoinHandle<void>> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.push_back(runtime.spawn([](std::shared_ptr<nc::BufferPool> pool) -> boost::asio::awaitable<void> {
        for (int r = 0; r < kRounds; ++r) {
          auto block = co_await pool->acquire();
          if (block) pool->release(std::move(*block));
        }
      }(pool)));
    }
    for (auto& task : tasks) (void)runtime.block_on(task.join());
  }
  state.SetItemsProcessed(state.iterations() * kTasks * kRounds);
}
BENCHMARK(AsyncContended)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
