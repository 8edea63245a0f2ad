// The random read-write stream against qoz-emulator running as a separate process (as in
// write_stream_bench.cpp), over a 256 MiB object of 8 MiB parts:
//  - RandomWrites4K: 4 KiB writes at random offsets into the existing object, then one flush;
//    reported as writes/s and the flush time, against WholeUpload, the time to upload the whole
//    object once by a multipart upload made directly on the back end (concurrency 4). The flush
//    should send only the touched parts and copy the others on the service: 16 writes touch at
//    most 16 of the 32 parts, 4096 writes touch all of them.
//  - Rewrite: the whole object rewritten front to back in 1 MiB writes through the random stream
//    (writes and flush), against the sequential write stream doing the same in the same run.
//  - ReRead: after one 4 KiB write into the existing object, the whole 256 MiB read twice in
//    1 MiB reads; reported as the service requests and the time of each read (the second read
//    should ask the service for nothing).
//  - ManyStreams: 16 streams of one context each write 64 MiB in 1 MiB writes in random order, at
//    the same time, and are closed; reported as the growth of the process's peak RSS during the
//    run, against the memory-buffer budget (256 MiB) + 64 MiB. Run it first or alone (the peak is
//    the process's).
// The summary after the table prints the figures side by side.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <array>
#include <map>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/task.hpp"
#include "bench/nativeclient/nc_bench_support.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"
#include "nativeclient/rw/random_write_stream_context.hpp"
#include "nativeclient/services/buffer_pool.hpp"
#include "nativeclient/services/timed_calls.hpp"
#include "nativeclient/write/write_stream.hpp"

namespace {

using namespace qoz;
using boost::asio::awaitable;

constexpr std::int64_t kPart = 8 * 1024 * 1024;
constexpr std::int64_t kTotal = std::int64_t{256} << 20;
constexpr std::int64_t kParts = kTotal / kPart;
constexpr std::int64_t kSmall = 4096;
constexpr std::int64_t kBig = 1 << 20;

std::map<std::string, double> g_figures;

struct Setup {
  Setup() {
    backend = bench::new_bench_backend(runtime.executor(), fmt::format("http://emulator.qoz.test:{}", emulator.port));
    core = bench::new_bench_core(backend, runtime);
    pool = nc::BufferPool::create(4 << 20, 256 << 20, nc::QuotaLimiter::create(256 << 20)).value();
    part.resize(kPart);
    std::uint32_t x = 7;
    for (auto& b : part) {
      x = x * 1103515245u + 12345u;
      b = static_cast<std::byte>(x >> 16);
    }
    staging = std::filesystem::temp_directory_path() / fmt::format("qoz-rw-bench-{}", getpid());
  }
  ~Setup() {
    (void)runtime.block_on(backend->close());
    std::filesystem::remove_all(staging);
  }

  nc::rw::ContextSettings context_settings() const {
    nc::rw::ContextSettings c;
    c.client = core;
    c.staging_root = (staging / "read_write_stream").string();
    c.part_size = kPart;
    c.request_concurrency = 4;
    c.flush_interval = std::chrono::milliseconds(0);
    c.recycle_interval = std::chrono::milliseconds(0);
    c.memory_pool = pool;  // as the client gives its streams
    return c;
  }

  bench::SpawnedEmulator emulator{QOZ_EMULATOR_BINARY};
  base::Runtime runtime{{.worker_threads = 4, .name = "bench"}};
  std::shared_ptr<nc::QozUniClient> backend;
  std::shared_ptr<nc::ClientCore> core;
  std::shared_ptr<nc::BufferPool> pool;
  std::vector<std::byte> part;
  std::filesystem::path staging;
};

Setup& setup() {
  static Setup s;
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The whole object by a multipart upload made directly on the back end, 4 parts at a time.
// The open a mount makes of a file it has looked up: on the version stored now, or for a new
// object when there is none.
awaitable<nc::rw::OpenMode> on_stored(std::string key) {
  nc::rw::OpenMode mode;
  auto found = co_await nc::timed::head_object(setup().core, "bench", key, std::nullopt, std::nullopt);
  if (found) {
    mode.base = nc::rw::ObjectBase{key, found->object.etag, found->object.content_length, found->object.hash_crc64ecma};
  }
  co_return mode;
}

awaitable<bool> whole_upload(std::string key) {
  auto& s = setup();
  auto created = co_await s.backend->create_multipart_upload("bench", key, {}, std::nullopt);
  if (!created) co_return false;
  std::vector<nc::UniCompletedPart> parts(kParts);
  auto next = std::make_shared<std::atomic<std::int64_t>>(1);
  auto ok = std::make_shared<std::atomic<bool>>(true);
  auto worker = [&s, &parts, next, ok, key, id = created->upload_id]() -> awaitable<void> {
    for (std::int64_t n = (*next)++; n <= kParts; n = (*next)++) {
      nc::UniChunks body;
      body.push_back(nc::UniChunk{nullptr, std::span<const std::byte>(s.part)});
      auto up = co_await s.backend->upload_part_from_buffer("bench", key, id, n, std::move(body), kPart, std::nullopt,
                                                            std::nullopt);
      if (!up) {
        *ok = false;
        co_return;
      }
      parts[static_cast<std::size_t>(n - 1)] = {n, up->etag};
    }
  };
  std::vector<base::JoinHandle<void>> workers;
  for (int i = 0; i < 4; ++i) workers.push_back(base::spawn(s.runtime.executor(), worker()));
  for (auto& w : workers) (void)co_await w.join();
  if (!*ok) co_return false;
  auto done = co_await s.backend->complete_multipart_upload("bench", key, created->upload_id, parts, false, std::nullopt);
  co_return done.has_value();
}

void BM_WholeUpload(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = s.runtime.block_on(whole_upload("whole.bin")).value_or(false);
    const double seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    if (!ok) state.SkipWithError("upload failed");
    g_figures["whole upload s"] = seconds;
  }
  state.SetBytesProcessed(kTotal * state.iterations());
}

awaitable<std::optional<std::pair<double, double>>> random_writes(int writes) {
  auto& s = setup();
  nc::rw::RandomWriteStreamContext ctx(s.context_settings());
  nc::rw::OpenMode mode = co_await on_stored("whole.bin");
  auto opened = co_await ctx.open_stream_with("bench", "whole.bin", 0, std::move(mode));
  if (!opened) co_return std::nullopt;
  auto stream = opened->stream;
  std::mt19937_64 rng(11);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < writes; ++i) {
    const std::int64_t at = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(kTotal - kSmall));
    auto done = co_await stream->async_write(at, std::span<const std::byte>(s.part).first(kSmall));
    if (!done) co_return std::nullopt;
  }
  const double writing = seconds_since(start);
  const auto flush_start = std::chrono::steady_clock::now();
  auto flushed = co_await stream->async_flush();
  const double flushing = seconds_since(flush_start);
  auto closed = co_await ctx.close();
  if (!flushed || !closed) co_return std::nullopt;
  co_return std::pair{writing, flushing};
}

void BM_RandomWrites4K(benchmark::State& state) {
  auto& s = setup();
  if (!s.runtime.block_on(whole_upload("whole.bin")).value_or(false)) state.SkipWithError("setup upload failed");
  for (auto _ : state) {
    const int writes = static_cast<int>(state.range(0));
    auto got = s.runtime.block_on(random_writes(writes)).value_or(std::nullopt);
    if (!got) {
      state.SkipWithError("random writes failed");
      break;
    }
    state.SetIterationTime(got->first + got->second);
    g_figures[fmt::format("{} writes: writes/s", writes)] = writes / got->first;
    g_figures[fmt::format("{} writes: flush s", writes)] = got->second;
  }
}

awaitable<std::optional<double>> rewrite_random() {
  auto& s = setup();
  nc::rw::RandomWriteStreamContext ctx(s.context_settings());
  nc::rw::OpenMode mode = co_await on_stored("rewrite.bin");
  auto opened = co_await ctx.open_stream_with("bench", "rewrite.bin", 0, std::move(mode));
  if (!opened) co_return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t at = 0; at < kTotal; at += kBig) {
    auto piece = std::span<const std::byte>(s.part).subspan(static_cast<std::size_t>(at % kPart), kBig);
    if (!co_await opened->stream->async_write(at, piece)) co_return std::nullopt;
  }
  auto flushed = co_await opened->stream->async_close();
  const double took = seconds_since(start);
  auto closed = co_await ctx.close();
  if (!flushed || !closed) co_return std::nullopt;
  co_return took;
}

awaitable<std::optional<double>> rewrite_sequential() {
  auto& s = setup();
  nc::write::WriteStreamParams p;
  p.bucket = "bench";
  p.key = "rewrite.bin";
  p.part_size = kPart;
  p.upload_concurrency = 4;
  p.crc64_enabled = true;
  p.buffer_pool = s.pool;
  p.client = s.core;
  const auto start = std::chrono::steady_clock::now();
  auto opened = co_await nc::write::new_write_stream(std::move(p));
  if (!opened) co_return std::nullopt;
  for (std::int64_t at = 0; at < kTotal; at += kBig) {
    auto piece = std::span<const std::byte>(s.part).subspan(static_cast<std::size_t>(at % kPart), kBig);
    if (!co_await (*opened)->async_write(piece, at)) co_return std::nullopt;
  }
  if (!co_await (*opened)->async_close()) co_return std::nullopt;
  co_return seconds_since(start);
}

void BM_Rewrite(benchmark::State& state) {
  auto& s = setup();
  const bool random = state.range(0) == 0;
  for (auto _ : state) {
    auto took = s.runtime.block_on(random ? rewrite_random() : rewrite_sequential()).value_or(std::nullopt);
    if (!took) {
      state.SkipWithError("rewrite failed");
      break;
    }
    state.SetIterationTime(*took);
    g_figures[random ? "rewrite random s" : "rewrite sequential s"] = *took;
  }
  state.SetLabel(random ? "random stream" : "sequential stream");
  state.SetBytesProcessed(kTotal * state.iterations());
}

awaitable<std::optional<std::array<double, 4>>> re_read() {
  auto& s = setup();
  nc::rw::RandomWriteStreamContext ctx(s.context_settings());
  nc::rw::OpenMode mode = co_await on_stored("whole.bin");
  auto opened = co_await ctx.open_stream_with("bench", "whole.bin", 0, std::move(mode));
  if (!opened) co_return std::nullopt;
  auto stream = opened->stream;
  if (!co_await stream->async_write(kTotal / 3, std::span<const std::byte>(s.part).first(kSmall))) co_return std::nullopt;
  std::array<double, 4> out{};
  for (int round = 0; round < 2; ++round) {
    const auto requests = stream->write_context()->request_count.load();
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t at = 0; at < kTotal; at += kBig) {
      auto got = co_await stream->async_read(at, kBig);
      if (!got || static_cast<std::int64_t>(got->size()) != kBig) co_return std::nullopt;
    }
    out[static_cast<std::size_t>(2 * round)] = seconds_since(start);
    out[static_cast<std::size_t>(2 * round + 1)] =
        static_cast<double>(stream->write_context()->request_count.load() - requests);
  }
  (void)co_await stream->async_abort();
  (void)co_await ctx.close();
  co_return out;
}

void BM_ReRead(benchmark::State& state) {
  auto& s = setup();
  if (!s.runtime.block_on(whole_upload("whole.bin")).value_or(false)) state.SkipWithError("setup upload failed");
  for (auto _ : state) {
    auto got = s.runtime.block_on(re_read()).value_or(std::nullopt);
    if (!got) {
      state.SkipWithError("re-read failed");
      break;
    }
    state.SetIterationTime((*got)[0] + (*got)[2]);
    g_figures["re-read: first s"] = (*got)[0];
    g_figures["re-read: first requests"] = (*got)[1];
    g_figures["re-read: second s"] = (*got)[2];
    g_figures["re-read: second requests"] = (*got)[3];
  }
}

constexpr int kStreams = 16;
constexpr std::int64_t kPerStream = std::int64_t{64} << 20;

awaitable<bool> many_streams() {
  auto& s = setup();
  nc::rw::ContextSettings c = s.context_settings();
  nc::rw::RandomWriteStreamContext ctx(c);
  auto ok = std::make_shared<std::atomic<bool>>(true);
  auto writer = [&s, &ctx, ok](int n) -> awaitable<void> {
    nc::rw::OpenMode mode;  // named: GCC 12 destroys a braced aggregate temporary inside a co_await twice
    auto opened = co_await ctx.open_stream_with("bench", fmt::format("many/{}", n), 0, std::move(mode));
    if (!opened) {
      *ok = false;
      co_return;
    }
    std::vector<std::int64_t> slots;
    for (std::int64_t at = 0; at < kPerStream; at += kBig) slots.push_back(at);
    std::shuffle(slots.begin(), slots.end(), std::mt19937_64(static_cast<std::uint64_t>(n)));
    for (auto at : slots) {
      auto piece = std::span<const std::byte>(s.part).subspan(static_cast<std::size_t>(at % kPart), kBig);
      if (!co_await opened->stream->async_write(at, piece)) {
        *ok = false;
        co_return;
      }
    }
    if (!co_await opened->stream->async_close()) *ok = false;
  };
  std::vector<base::JoinHandle<void>> tasks;
  for (int n = 0; n < kStreams; ++n) tasks.push_back(base::spawn(s.runtime.executor(), writer(n)));
  for (auto& t : tasks) (void)co_await t.join();
  auto closed = co_await ctx.close();
  co_return *ok && closed.has_value();
}

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ManyStreams(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    const double before = peak_rss_mib();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = s.runtime.block_on(many_streams()).value_or(false);
    state.SetIterationTime(seconds_since(start));
    if (!ok) {
      state.SkipWithError("streams failed");
      break;
    }
    g_figures["16 streams: s"] = seconds_since(start);
    g_figures["16 streams: peak RSS +MiB"] = peak_rss_mib() - before;
  }
  state.SetBytesProcessed(kStreams * kPerStream * state.iterations());
}

BENCHMARK(BM_ManyStreams)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeUpload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomWrites4K)->Arg(16)->Arg(4096)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rewrite)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::cout << "\nsummary (256 MiB object, 8 MiB parts):\n";
  for (const auto& [name, value] : g_figures) std::cout << fmt::format("  {:22} {:10.3f}\n", name, value);
  return 0;
}
