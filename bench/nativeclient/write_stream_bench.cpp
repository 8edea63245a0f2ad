// 1 GiB written front to back through a sequential write stream (8 MiB parts, memory staging,
// upload concurrency 1, 4 and 16) against qoz-emulator running as a separate process:
//  - StreamWrite: 1 MiB writes copied into the stream's part buffers (async_write);
// compared in the same run with two references at the same concurrency:
//  - CurlParallel: the curl tool putting the same 128 parts of 8 MiB to new keys
//    (curl --parallel --parallel-max N);
//  - SdkMultipart: a multipart upload of the same bytes made directly on the back end (create, N
//    workers uploading parts from a ring of buffers as large as the stream's budget, complete).
// Goals: the stream reaches at least 0.8x curl's and 0.9x the SDK-only throughput at every
// concurrency, and the process's peak resident memory after the stream runs stays within the
// buffer budget + 64 MiB. The cases run one concurrency at a time, the three side by side. The
// summary after the table prints the ratios and the peak (the stream case's own: the peak is reset
// before it, and every other case's memory is freed first).
#include <sys/resource.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/task.hpp"
#include "bench/bench_support.hpp"
#include "bench/nativeclient/nc_bench_support.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"
#include "nativeclient/services/buffer_pool.hpp"
#include "nativeclient/services/quota_limiter.hpp"
#include "nativeclient/write/write_stream.hpp"

namespace {

using namespace qoz;
using boost::asio::awaitable;

constexpr std::int64_t kPart = 8 * 1024 * 1024;
constexpr std::int64_t kTotal = std::int64_t{1} << 30;
constexpr std::int64_t kParts = kTotal / kPart;
constexpr std::int64_t kWrite = 1024 * 1024;  // one write request of the file system
constexpr std::uint64_t kBufferBudget = 256ull << 20;

std::map<std::string, double> g_best_seconds;
std::map<std::string, long> g_peak_rss_kib;  // per stream case

// Resets the process's peak resident size (VmHWM); false where the kernel does not allow it.
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The peak resident size since the last reset (or since the start), KiB.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void note(const std::string& name, double seconds) {
  auto [it, fresh] = g_best_seconds.emplace(name, seconds);
  if (!fresh && seconds < it->second) it->second = seconds;
}

struct Setup {
  Setup() {
    backend = bench::new_bench_backend(runtime.executor(), fmt::format("http://emulator.qoz.test:{}", emulator.port));
    core = bench::new_bench_core(backend, runtime);
    part.resize(kPart);
    std::uint32_t x = 7;
    for (auto& b : part) {
      x = x * 1103515245u + 12345u;
      b = static_cast<std::byte>(x >> 16);
    }
    part_file = (std::filesystem::temp_directory_path() / fmt::format("qoz-write-bench-{}.bin", getpid())).string();
    FILE* f = std::fopen(part_file.c_str(), "wb");
    std::fwrite(part.data(), 1, part.size(), f);
    std::fclose(f);
  }
  ~Setup() {
    (void)runtime.block_on(backend->close());
    std::filesystem::remove(part_file);
  }
  void remove(const std::string& key) { (void)runtime.block_on(backend->delete_object("bench", key, std::nullopt, std::nullopt, false)); }

  // The memory of one kind of case, the budget's worth each; the others' is freed first (and given
  // back to the system), so that each case's peak resident size is its own.
  // - copy: the copying stream's pool, the whole budget allocated and kept for reuse;
  // - sdk: the SDK-only upload's ring of part buffers, so that it reads its bytes from memory out of
  //   cache as the streams do.
  enum class Memory { none, copy, sdk };
  void use_memory(Memory kind) {
    if (kind != Memory::copy) pool.reset();
    if (kind != Memory::sdk) ring = {};
    malloc_trim(0);
    if (kind == Memory::copy && !pool) {
      pool = nc::BufferPool::create(4 << 20, static_cast<std::int64_t>(kBufferBudget), nc::QuotaLimiter::create(kBufferBudget))
                 .value();
    }
    if (kind == Memory::sdk && ring.empty()) {
      for (std::uint64_t i = 0; i < kBufferBudget / kPart; ++i) ring.push_back(part);
    }
  }

  bench::SpawnedEmulator emulator{QOZ_EMULATOR_BINARY};
  base::Runtime runtime{{.worker_threads = 4, .name = "bench"}};
  std::shared_ptr<nc::QozUniClient> backend;
  std::shared_ptr<nc::ClientCore> core;
  std::shared_ptr<nc::BufferPool> pool;
  std::vector<std::byte> part;
  std::vector<std::vector<std::byte>> ring;
  std::string part_file;
};

Setup& setup() {
  static Setup s;
  return s;
}

// Seconds the last stream upload spent in its close (the last part, the completion) and the last
// SDK-only upload in its completion.
double g_last_close_s = 0;
double g_last_complete_s = 0;

awaitable<bool> stream_upload(std::int64_t concurrency) {
  auto& s = setup();
  nc::write::WriteStreamParams p;
  p.bucket = "bench";
  p.key = "stream.bin";
  p.part_size = kPart;
  p.upload_concurrency = concurrency;
  p.crc64_enabled = true;
  p.buffer_pool = s.pool;
  p.client = s.core;
  auto opened = co_await nc::write::new_write_stream(std::move(p));
  if (!opened) co_return false;
  auto stream = *opened;
  for (std::int64_t at = 0; at < kTotal; at += kWrite) {
    const auto piece = std::span<const std::byte>(s.part).subspan(static_cast<std::size_t>(at % kPart), kWrite);
    auto done = co_await stream->async_write(piece, at);
    if (!done) co_return false;
  }
  const auto close_start = std::chrono::steady_clock::now();
  auto closed = co_await stream->async_close();
  g_last_close_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - close_start).count();
  co_return closed.has_value();
}

struct SdkUpload {
  std::string id;
  std::vector<nc::UniChunk> chunks;  // part n is sent from chunks[n % size]
  std::vector<nc::UniCompletedPart> parts;
  std::atomic<std::int64_t> next{1};
  std::atomic<bool> ok{true};
};

awaitable<void> sdk_worker(std::shared_ptr<SdkUpload> u) {
  auto& s = setup();
  for (std::int64_t n = u->next++; n <= kParts; n = u->next++) {
    nc::UniChunks body;
    body.push_back(u->chunks[static_cast<std::size_t>(n) % u->chunks.size()]);
    auto up = co_await s.backend->upload_part_from_buffer("bench", "sdk.bin", u->id, n, std::move(body), kPart,
                                                          std::nullopt, std::nullopt);
    if (!up) {
      u->ok = false;
      co_return;
    }
    u->parts[static_cast<std::size_t>(n - 1)] = {n, up->etag};
  }
}

awaitable<bool> sdk_upload(std::int64_t concurrency) {
  auto& s = setup();
  auto created = co_await s.backend->create_multipart_upload("bench", "sdk.bin", {}, std::nullopt);
  if (!created) co_return false;
  const std::string id = created->upload_id;
  auto shared = std::make_shared<SdkUpload>();
  shared->id = id;
  for (const auto& buffer : s.ring) shared->chunks.push_back(nc::UniChunk{nullptr, std::span<const std::byte>(buffer)});
  shared->parts.resize(kParts);
  std::vector<base::JoinHandle<void>> workers;
  for (std::int64_t i = 0; i < concurrency; ++i) workers.push_back(base::spawn(s.runtime.executor(), sdk_worker(shared)));
  for (auto& w : workers) (void)co_await w.join();
  if (!shared->ok) co_return false;
  const auto complete_start = std::chrono::steady_clock::now();
  auto completed =
      co_await s.backend->complete_multipart_upload("bench", "sdk.bin", id, shared->parts, false, std::nullopt);
  g_last_complete_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - complete_start).count();
  co_return completed.has_value();
}

void BM_StreamWrite(benchmark::State& state) {
  auto& s = setup();
  s.use_memory(Setup::Memory::copy);
  const bool reset = reset_peak_rss();
  double close_s = 0;
  const double cpu_before = bench::cpu_seconds(RUSAGE_SELF);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = s.runtime.block_on(stream_upload(state.range(0))).value_or(false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (!ok) state.SkipWithError("stream upload failed");
    close_s += g_last_close_s;
    note(fmt::format("stream/{}", state.range(0)), seconds);
    s.remove("stream.bin");
  }
  // Without a reset the reading is the process's peak so far, which another case may have set.
  long& peak = g_peak_rss_kib[reset ? "copying" : "stream (whole-process peak)"];
  peak = std::max(peak, peak_rss_kib());
  state.counters["close_s"] = close_s / static_cast<double>(state.iterations());
  // The client's own CPU (the emulator is another process), removals between iterations included.
  state.counters["cpu_s_per_GiB"] = (bench::cpu_seconds(RUSAGE_SELF) - cpu_before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(kTotal * state.iterations());
}

void BM_SdkMultipart(benchmark::State& state) {
  auto& s = setup();
  s.use_memory(Setup::Memory::sdk);
  double complete_s = 0;
  const double cpu_before = bench::cpu_seconds(RUSAGE_SELF);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = s.runtime.block_on(sdk_upload(state.range(0))).value_or(false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (!ok) state.SkipWithError("SDK multipart upload failed");
    complete_s += g_last_complete_s;
    note(fmt::format("sdk/{}", state.range(0)), seconds);
    s.remove("sdk.bin");
  }
  state.counters["complete_s"] = complete_s / static_cast<double>(state.iterations());
  state.counters["cpu_s_per_GiB"] = (bench::cpu_seconds(RUSAGE_SELF) - cpu_before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(kTotal * state.iterations());
}

void BM_CurlParallel(benchmark::State& state) {
  auto& s = setup();
  std::string command =
      fmt::format("curl -s -f --no-progress-meter -o /dev/null -H 'Expect:' --parallel --parallel-max {}", state.range(0));
  for (std::int64_t n = 0; n < kParts; ++n) {
    command += fmt::format(" -T {} http://127.0.0.1:{}/bench/curl/{}", s.part_file, s.emulator.port, n);
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (rc != 0) state.SkipWithError("curl failed");
    note(fmt::format("curl/{}", state.range(0)), seconds);
    for (std::int64_t n = 0; n < kParts; ++n) s.remove(fmt::format("curl/{}", n));
  }
  state.SetBytesProcessed(kTotal * state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // One concurrency at a time, the three cases one after the other: on a shared machine whose load
  // drifts, the cases compared with each other run as close together as they can.
  using Case = void (*)(benchmark::State&);
  const std::pair<const char*, Case> cases[] = {{"BM_StreamWrite", BM_StreamWrite},
                                                {"BM_SdkMultipart", BM_SdkMultipart},
                                                {"BM_CurlParallel", BM_CurlParallel}};
  for (const int n : {1, 4, 16}) {
    for (const auto& [name, body] : cases) {
      benchmark::RegisterBenchmark(name, body)->Arg(n)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  }
  {
    // The emulator's first gigabyte pays for memory it has never touched: no case's cost.
    auto& s = setup();
    s.use_memory(Setup::Memory::copy);
    (void)s.runtime.block_on(stream_upload(4));
    s.remove("stream.bin");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::cout << "\nbest of the iterations, GiB/s (stream / curl / sdk-only), ratios of the stream:\n";
  for (const int n : {1, 4, 16}) {
    const auto get = [&](const char* what) {
      auto it = g_best_seconds.find(fmt::format("{}/{}", what, n));
      return it == g_best_seconds.end() ? 0.0 : 1.0 / it->second;
    };
    const double stream = get("stream"), curl = get("curl"), sdk = get("sdk");
    const auto ratios = [&](double v) {
      return fmt::format("vs curl {:4.2f}x ({}), vs sdk {:4.2f}x ({})", curl > 0 ? v / curl : 0,
                         curl > 0 && v >= 0.8 * curl ? "met" : "not met", sdk > 0 ? v / sdk : 0,
                         sdk > 0 && v >= 0.9 * sdk ? "met" : "not met");
    };
    std::cout << fmt::format("  concurrency {:2}: {:5.2f} / {:5.2f} / {:5.2f}\n", n, stream, curl, sdk);
    if (stream > 0) std::cout << "    " << ratios(stream) << "\n";
  }
  const double limit_mib = static_cast<double>(kBufferBudget >> 20) + 64.0;
  for (const auto& [name, kib] : g_peak_rss_kib) {
    const double peak_mib = static_cast<double>(kib) / 1024.0;
    std::cout << fmt::format("peak RSS of the {} runs: {:.0f} MiB (buffer budget {} MiB + 64 MiB = {:.0f}: {})\n",
                             name, peak_mib, kBufferBudget >> 20, limit_mib, peak_mib <= limit_mib ? "met" : "not met");
  }
  return 0;
}
