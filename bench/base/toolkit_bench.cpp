// Overheads of the async toolkit: spawn + join, channel send/receive, mutex (uncontended and
// contended) and semaphore. Figures are per operation (see items_per_second).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <vector>

#include "base/channel.hpp"
#include "base/mutex.hpp"
#include "base/runtime.hpp"
#include "base/semaphore.hpp"
#include "base/task.hpp"

namespace {

using boost::asio::awaitable;
using namespace qoz::base;

// Runs `body` to completion on a fresh single-thread executor in the calling thread.
template <class T>
void run_here(awaitable<T> body) {
  boost::asio::io_context io;
  auto handle = spawn(io.get_executor(), std::move(body));
  io.run();
  benchmark::DoNotOptimize(handle.join_blocking());
}

awaitable<int> trivial() { co_return 1; }

void BM_SpawnJoin_SingleThread(benchmark::State& state) {
  const auto tasks = state.range(0);
  for (auto _ : state) {
    run_here([](std::int64_t n) -> awaitable<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      for (std::int64_t i = 0; i < n; ++i) {
        auto handle = spawn(executor, trivial());
        benchmark::DoNotOptimize(co_await handle.join());
      }
    }(tasks));
  }
  state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(BM_SpawnJoin_SingleThread)->Arg(10000);

void BM_SpawnJoin_Runtime(benchmark::State& state) {
  Runtime runtime({.worker_threads = static_cast<std::size_t>(state.range(1)), .blocking_threads = 1, .name = "bench"});
  const auto tasks = state.range(0);
  for (auto _ : state) {
    auto done = runtime.block_on([](std::int64_t n) -> awaitable<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      std::vector<JoinHandle<int>> handles;
      handles.reserve(static_cast<std::size_t>(n));
      for (std::int64_t i = 0; i < n; ++i) handles.push_back(spawn(executor, trivial()));
      for (auto& handle : handles) benchmark::DoNotOptimize(co_await handle.join());
    }(tasks));
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(BM_SpawnJoin_Runtime)->Args({10000, 1})->Args({10000, 4})->UseRealTime();

void BM_Channel_TrySendTryRecv(benchmark::State& state) {
  Channel<int> channel(64);
  for (auto _ : state) {
    benchmark::DoNotOptimize(channel.try_send(1));
    benchmark::DoNotOptimize(channel.try_recv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Channel_TrySendTryRecv);

void BM_Channel_ProducerConsumer(benchmark::State& state) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 1, .name = "bench"});
  const auto items = state.range(0);
  for (auto _ : state) {
    auto channel = std::make_shared<Channel<std::int64_t>>(64);
    auto consumer = runtime.spawn([](std::shared_ptr<Channel<std::int64_t>> ch) -> awaitable<std::int64_t> {
      std::int64_t sum = 0;
      while (auto item = co_await ch->recv()) sum += *item;
      co_return sum;
    }(channel));
    auto producer = runtime.spawn([](std::shared_ptr<Channel<std::int64_t>> ch, std::int64_t n) -> awaitable<void> {
      for (std::int64_t i = 0; i < n; ++i) co_await ch->send(i);
      ch->close();
    }(channel, items));
    benchmark::DoNotOptimize(producer.join_blocking());
    benchmark::DoNotOptimize(consumer.join_blocking());
  }
  state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_Channel_ProducerConsumer)->Arg(100000)->UseRealTime();

void BM_Mutex_Uncontended(benchmark::State& state) {
  const auto rounds = state.range(0);
  Mutex mutex;
  for (auto _ : state) {
    run_here([](Mutex& m, std::int64_t n) -> awaitable<void> {
      for (std::int64_t i = 0; i < n; ++i) {
        auto guard = co_await m.lock();
        benchmark::DoNotOptimize(guard);
      }
    }(mutex, rounds));
  }
  state.SetItemsProcessed(state.iterations() * rounds);
}
BENCHMARK(BM_Mutex_Uncontended)->Arg(100000);

void BM_Mutex_Contended(benchmark::State& state) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1, .name = "bench"});
  const auto tasks = state.range(0);
  constexpr std::int64_t kRounds = 2000;
  for (auto _ : state) {
    auto mutex = std::make_shared<Mutex>();
    std::vector<JoinHandle<void>> handles;
    for (std::int64_t t = 0; t < tasks; ++t) {
      handles.push_back(runtime.spawn([](std::shared_ptr<Mutex> m) -> awaitable<void> {
        for (std::int64_t i = 0; i < kRounds; ++i) {
          auto guard = co_await m->lock();
          benchmark::DoNotOptimize(guard);
        }
      }(mutex)));
    }
    for (auto& handle : handles) benchmark::DoNotOptimize(handle.join_blocking());
  }
  state.SetItemsProcessed(state.iterations() * tasks * kRounds);
}
BENCHMARK(BM_Mutex_Contended)->Arg(8)->UseRealTime();

void BM_Semaphore_AcquireRelease(benchmark::State& state) {
  const auto rounds = state.range(0);
  Semaphore semaphore(4);
  for (auto _ : state) {
    run_here([](Semaphore& s, std::int64_t n) -> awaitable<void> {
      for (std::int64_t i = 0; i < n; ++i) {
        auto permit = co_await s.acquire();
        benchmark::DoNotOptimize(permit);
      }
    }(semaphore, rounds));
  }
  state.SetItemsProcessed(state.iterations() * rounds);
}
BENCHMARK(BM_Semaphore_AcquireRelease)->Arg(100000);

void BM_Semaphore_Contended(benchmark::State& state) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1, .name = "bench"});
  const auto tasks = state.range(0);
  constexpr std::int64_t kRounds = 2000;
  for (auto _ : state) {
    auto semaphore = std::make_shared<Semaphore>(2);
    std::vector<JoinHandle<void>> handles;
    for (std::int64_t t = 0; t < tasks; ++t) {
      handles.push_back(runtime.spawn([](std::shared_ptr<Semaphore> s) -> awaitable<void> {
        for (std::int64_t i = 0; i < kRounds; ++i) {
          auto permit = co_await s->acquire();
          benchmark::DoNotOptimize(permit);
        }
      }(semaphore)));
    }
    for (auto& handle : handles) benchmark::DoNotOptimize(handle.join_blocking());
  }
  state.SetItemsProcessed(state.iterations() * tasks * kRounds);
}
BENCHMARK(BM_Semaphore_Contended)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
