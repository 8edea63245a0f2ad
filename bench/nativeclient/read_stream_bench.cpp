// The read path end to end against qoz-emulator (in a child process) on loopback:
// - StreamSequential: a 1 GiB object read front to back through a read stream (1 MiB and 128 KiB
//   reads, the runtime's default worker count), against CurlGet, the curl tool's GET of the same
//   object in the same run; StreamStart, the first 32 MiB of a fresh stream; BackendGet and
//   BackendGetWindows are the floors under the stream (one whole GET; 8 MiB ranged GETs with as
//   many in flight as a stream keeps);
// - CacheFillSequential: the first read with the local read cache on (every block fetched and
//   written back);
// - CacheHitSequential: the same read when every block is in the local read cache, against CatFile,
//   `cat` of a local file of the same size (both from the page cache);
// - Random4K: 4 KiB reads at random offsets, p50/p99 latency, cold (no cache, every read restarts
//   fetching) and warm (every block in the local cache);
// - StreamSequentialCuts: the sequential 1 MiB read with the service cutting one GET body short
//   (1 MiB into it) per 256 MiB read, against the same read without cuts: what asking a cut body
//   again for the rest costs.
//
//   build/bench/nativeclient/qoz_nc_read_bench --benchmark_min_time=1
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "bench/nativeclient/nc_bench_support.hpp"
#include "bench/sdk/sdk_bench_support.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"
#include "nativeclient/read/block_cache.hpp"
#include "nativeclient/read/read_stream.hpp"
#include "nativeclient/services/client_core.hpp"
#include "nativeclient/services/quota_limiter.hpp"

namespace {

using namespace qoz;
using namespace qoz::nc;
using namespace qoz::bench;

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::uint64_t kObject = kGiB;
const char* const kCacheFolder = "/tmp/qoz_nc_read_bench_cache";
const char* const kLocalFile = "/tmp/qoz_nc_read_bench_1GiB";

EmulatorProcess g_emulator;

// Not zeros: a pattern that differs per MiB, so nothing downstream can shortcut it.
std::string object_bytes() {
  std::string s(kObject, '\0');
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i < s.size(); i += 8) {
    const auto v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

struct Client {
  base::Runtime runtime;
  std::shared_ptr<QozUniClient> backend;
  ClientCoreRef core;
  std::shared_ptr<QuotaLimiter> quota = QuotaLimiter::create(512 * kMiB);
  std::shared_ptr<PrefetchPool> pool;
  std::shared_ptr<BlockCache> cache;
  UniObjectMeta meta;

  // `shared_pool`: slots of the client-wide read-ahead pool beyond each stream's own depth of 3 (a
  // mounted file system has 32 by default, of which one stream takes at most 20).
  explicit Client(bool with_cache, std::size_t workers = 0, std::int64_t shared_pool = 0,
                  std::int64_t block_size = 8 * kMiB)
      : runtime({.worker_threads = workers, .name = "nc-bench"}), pool(new_prefetch_pool(shared_pool)) {
    backend = new_bench_backend(runtime.executor(), fmt::format("http://emulator.qoz.test:{}", g_emulator.port));
    auto c = new_bench_core(backend, runtime);
    core = c;
    meta = (*runtime.block_on(backend->head_object("bench", "big.bin", std::nullopt, std::nullopt)))->object;
    if (with_cache) {
      std::filesystem::remove_all(kCacheFolder);
      cache = **runtime.block_on(
          BlockCache::create({kCacheFolder, true, block_size, 0, 0}, c->metrics, runtime.blocking_executor()));
    }
  }
  ~Client() {
    (void)runtime.block_on(backend->close());
    if (cache) std::filesystem::remove_all(kCacheFolder);
  }

  std::shared_ptr<ReadStream> open() {
    ReadStreamConfig c;
    c.object_info_known = true;
    c.etag = meta.etag;
    c.object_size = static_cast<std::uint64_t>(meta.content_length);
    c.object_crc64 = meta.hash_crc64ecma;
    c.bucket = "bench";
    c.key = "big.bin";
    c.block_cache = cache;
    c.buffer_quota = quota;
    c.read_retries = 2;
    return ReadStream::create(std::move(c), core, pool);
  }

  // Reads the whole object in reads of `step` bytes; answers the bytes read. `into`: each read
  // copies into one caller buffer (as a file system read does), otherwise it answers the fetched
  // chunks themselves (as the bridge's chunk reads do).
  std::uint64_t read_all(std::int64_t step, bool into = true) {
    auto s = open();
    std::vector<std::byte> buffer(into ? static_cast<std::size_t>(step) : 0);
    auto body = [&]() -> boost::asio::awaitable<std::uint64_t> {
      std::uint64_t n = 0;
      for (std::int64_t pos = 0;; pos += step) {
        if (into) {
          auto r = co_await s->read_into(pos, buffer);
          if (!r || *r == 0) break;
          n += *r;
        } else {
          auto r = co_await s->read_chunks(pos, step);
          if (!r || r->empty()) break;
          for (const auto& c : *r) n += c.bytes.size();
        }
      }
      co_await s->close();
      co_return n;
    };
    return *runtime.block_on(body());
  }

  // Reads the first `head` bytes of the object in 1 MiB reads through a fresh stream; answers the
  // seconds until the last of them arrived (the close after it, which stops the read-ahead, is not
  // counted), or a negative value on a short read.
  double time_head(std::int64_t head) {
    auto s = open();
    std::vector<std::byte> buffer(static_cast<std::size_t>(kMiB));
    auto body = [&]() -> boost::asio::awaitable<double> {
      const auto start = std::chrono::steady_clock::now();
      std::int64_t n = 0;
      while (n < head) {
        auto r = co_await s->read_into(n, buffer);
        if (!r || *r == 0) break;
        n += static_cast<std::int64_t>(*r);
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      co_await s->close();
      co_return n == head ? took.count() : -1.0;
    };
    return *runtime.block_on(body());
  }
};

void BM_StreamSequential(benchmark::State& state) {
  Client client(false, static_cast<std::size_t>(state.range(1)), state.range(2));
  const double before_all = cpu_seconds(RUSAGE_SELF);
  for (auto _ : state) {
    if (client.read_all(state.range(0), state.range(3) == 1) != kObject) state.SkipWithError("short read");
  }
  report_per_gib(state, kObject, cpu_seconds(RUSAGE_SELF) - before_all);
}
// Workers 0: the runtime's default (one per processor). Pool 32: the shared read-ahead pool a
// mounted file system gives its streams by default. Into 1: read_into a caller buffer; 0: read_chunks()
// answering the fetched chunks, not copied.
BENCHMARK(BM_StreamSequential)
    ->Args({kMiB, 0, 0, 1})
    ->Args({128 * 1024, 0, 0, 1})
    ->Args({kMiB, 0, 0, 0})
    ->Args({kMiB, 0, 32, 1})
    ->Args({kMiB, 1, 0, 1})
    ->Args({kMiB, 2, 0, 1})
    ->ArgNames({"read", "workers", "pool", "into"})->Unit(benchmark::kMillisecond)->UseRealTime();

// Arms one cut of the next GET body at the emulator's control endpoint.
void arm_body_cut() {
  const std::string rule = R"({"operation":"GetObject","truncate_body_at":1048576,"count":1})";
  const std::string command =
      fmt::format("curl -fsS -o /dev/null -X POST -H 'Content-Type: application/json' --data '{}' "
                  "http://127.0.0.1:{}/__emulator/faults",
                  rule, g_emulator.port);
  if (std::system(command.c_str()) != 0) std::abort();
}

void BM_StreamSequentialCuts(benchmark::State& state) {
  Client client(false);
  const bool cuts = state.range(0) == 1;
  constexpr std::int64_t kEvery = 256 * kMiB;
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto s = client.open();
    std::vector<std::byte> buffer(static_cast<std::size_t>(kMiB));
    std::uint64_t n = 0;
    // The read goes on across segments of 256 MiB; a cut is armed before each.
    for (std::int64_t segment = 0; segment * kEvery < static_cast<std::int64_t>(kObject); ++segment) {
      if (cuts) arm_body_cut();
      auto body = [&]() -> boost::asio::awaitable<std::uint64_t> {
        std::uint64_t got = 0;
        for (std::int64_t pos = segment * kEvery; pos < (segment + 1) * kEvery; pos += kMiB) {
          auto r = co_await s->read_into(pos, buffer);
          if (!r || *r == 0) break;
          got += *r;
        }
        co_return got;
      };
      n += *client.runtime.block_on(body());
    }
    (void)client.runtime.block_on(s->close());
    if (n != kObject) state.SkipWithError("short read");
    total += n;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_StreamSequentialCuts)->Arg(0)->Arg(1)->ArgName("cuts")->Unit(benchmark::kMillisecond)->UseRealTime();

// The start of a sequential read: the first 32 MiB of a fresh stream, with and without the shared
// read-ahead pool (32: a mounted file system's default). What a reader waits for before its
// pipeline runs; pool fetchers started too early compete with the windows it needs first.
void BM_StreamStart(benchmark::State& state) {
  Client client(false, 0, state.range(0));
  for (auto _ : state) {
    const double took = client.time_head(32 * kMiB);
    if (took < 0) {
      state.SkipWithError("short read");
      break;
    }
    state.SetIterationTime(took);
  }
}
BENCHMARK(BM_StreamStart)->Arg(0)->Arg(32)->ArgName("pool")->Unit(benchmark::kMillisecond)->UseManualTime();

// The floor under the stream: one GET of the whole object through the same back end, its body
// drained piece by piece (no windows, no chunks, no copies of ours).
void BM_BackendGet(benchmark::State& state) {
  Client client(false, static_cast<std::size_t>(state.range(0)));
  const double before_all = cpu_seconds(RUSAGE_SELF);
  for (auto _ : state) {
    auto body = [&]() -> boost::asio::awaitable<std::uint64_t> {
      auto got = co_await client.backend->get_object("bench", "big.bin", std::nullopt, std::nullopt, std::nullopt,
                                                     std::nullopt, std::nullopt);
      if (!got) co_return 0;
      std::uint64_t n = 0;
      for (;;) {
        auto piece = co_await got->body->next();
        if (!piece || !*piece) break;
        n += (*piece)->bytes.size();
      }
      co_return n;
    };
    if (*client.runtime.block_on(body()) != kObject) state.SkipWithError("short read");
  }
  report_per_gib(state, kObject, cpu_seconds(RUSAGE_SELF) - before_all);
}
BENCHMARK(BM_BackendGet)->Arg(0)->Arg(1)->ArgName("workers")->Unit(benchmark::kMillisecond)->UseRealTime();

// The stream's fetch pattern without the stream: `flights` tasks each GET 8 MiB windows of the
// object in turn (window i goes to task i modulo flights), bodies drained piece by piece. What
// the transfers alone reach with as many windows in flight as a stream keeps.
void BM_BackendGetWindows(benchmark::State& state) {
  Client client(false);
  const auto flights = static_cast<std::uint64_t>(state.range(0));
  constexpr std::uint64_t kWindow = 8 * kMiB;
  const double before_all = cpu_seconds(RUSAGE_SELF);
  for (auto _ : state) {
    auto one_lane = [&](std::uint64_t lane) -> boost::asio::awaitable<std::uint64_t> {
      std::uint64_t n = 0;
      for (std::uint64_t at = lane * kWindow; at < kObject; at += flights * kWindow) {
        std::optional<std::string> range = fmt::format("bytes={}-{}", at, at + kWindow - 1);
        auto got = co_await client.backend->get_object("bench", "big.bin", std::nullopt, std::nullopt, range,
                                                       std::nullopt, std::nullopt);
        if (!got) co_return 0;
        for (;;) {
          auto piece = co_await got->body->next();
          if (!piece || !*piece) break;
          n += (*piece)->bytes.size();
        }
      }
      co_return n;
    };
    auto all = [&]() -> boost::asio::awaitable<std::uint64_t> {
      std::vector<base::JoinHandle<std::uint64_t>> lanes;
      for (std::uint64_t lane = 0; lane < flights; ++lane) {
        lanes.push_back(base::spawn(client.runtime.executor(), one_lane(lane)));
      }
      std::uint64_t n = 0;
      for (auto& lane : lanes) n += (co_await lane.join()).value_or(0);
      co_return n;
    };
    if (*client.runtime.block_on(all()) != kObject) state.SkipWithError("short read");
  }
  report_per_gib(state, kObject, cpu_seconds(RUSAGE_SELF) - before_all);
}
BENCHMARK(BM_BackendGetWindows)->Arg(1)->Arg(4)->ArgName("flights")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlGet(benchmark::State& state) {
  run_curl_per_gib(state, fmt::format("http://127.0.0.1:{}/bench/big.bin", g_emulator.port), kObject);
}
BENCHMARK(BM_CurlGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CacheHitSequential(benchmark::State& state) {
  Client client(true);
  if (client.read_all(kMiB) != kObject) {  // fills the cache
    state.SkipWithError("fill failed");
    return;
  }
  const double before_all = cpu_seconds(RUSAGE_SELF);
  for (auto _ : state) {
    if (client.read_all(kMiB) != kObject) state.SkipWithError("short read");
  }
  report_per_gib(state, kObject, cpu_seconds(RUSAGE_SELF) - before_all);
}
BENCHMARK(BM_CacheHitSequential)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first read with the local read cache on: every block comes from the service and is written
// to the cache before the reader gets it (each iteration starts with an empty cache; its set-up is
// neither timed nor counted).
void BM_CacheFillSequential(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto client = std::make_unique<Client>(true);
    state.ResumeTiming();
    const double before = cpu_seconds(RUSAGE_SELF);
    if (client->read_all(kMiB) != kObject) state.SkipWithError("short read");
    cpu += cpu_seconds(RUSAGE_SELF) - before;
    state.PauseTiming();
    client.reset();
    state.ResumeTiming();
  }
  report_per_gib(state, kObject, cpu);
}
BENCHMARK(BM_CacheFillSequential)->Unit(benchmark::kMillisecond)->UseRealTime();

// `cat` of the local file once per iteration; answers its CPU seconds.
double run_cat(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    if (std::system(fmt::format("cat {} > /dev/null", kLocalFile).c_str()) != 0) state.SkipWithError("cat failed");
    cpu += cpu_seconds(RUSAGE_CHILDREN) - before;
  }
  return cpu;
}

void BM_CatFile(benchmark::State& state) {
  if (!std::filesystem::exists(kLocalFile) || std::filesystem::file_size(kLocalFile) != kObject) {
    std::ofstream(kLocalFile, std::ios::binary) << object_bytes();
  }
  std::system(fmt::format("cat {} > /dev/null", kLocalFile).c_str());  // into the page cache
  report_per_gib(state, kObject, run_cat(state));
}
BENCHMARK(BM_CatFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Random4K(benchmark::State& state) {
  const bool warm = state.range(0) == 1;
  Client client(warm, 0, 0, state.range(1));
  if (warm && client.read_all(kMiB) != kObject) {
    state.SkipWithError("fill failed");
    return;
  }
  auto stream = client.open();
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> offsets(0, static_cast<std::int64_t>(kObject) - 4096);
  std::vector<double> latencies;
  std::vector<std::byte> buffer(4096);
  for (auto _ : state) {
    const std::int64_t at = offsets(rng) & ~std::int64_t{4095};
    const auto t0 = std::chrono::steady_clock::now();
    auto r = client.runtime.block_on(stream->read_into(at, buffer));
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r || !*r || **r != buffer.size()) state.SkipWithError("read failed");
  }
  (void)client.runtime.block_on(stream->close());
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) { return latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}
BENCHMARK(BM_Random4K)
    ->Args({0, 8 * kMiB})
    ->Args({1, 8 * kMiB})
    ->Args({1, kMiB})
    ->ArgNames({"warm", "block"})->Iterations(400)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  g_emulator = start_emulator_process(
      {"bench"}, [](emulator::Emulator& emu) { emu.put_object("bench", "big.bin", object_bytes()); }, 0, 8ull << 20,
      true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_emulator_process(g_emulator);
  std::filesystem::remove(kLocalFile);
  std::filesystem::remove_all(kCacheFolder);
  return 0;
}
