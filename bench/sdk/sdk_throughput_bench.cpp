// 1 GiB PUT and GET through the object SDK (signing, CRC-64 of the upload, response step) to
// qoz-emulator on loopback, against the curl command-line tool on the same emulator in the same
// run. The emulator runs in a child process, so "cpu_s_per_GiB" (user + system seconds per GiB) is
// the client's own.
//
//   bench/sdk/qoz_sdk_bench --benchmark_min_time=1
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "bench/repeat_source.hpp"
#include "bench/sdk/sdk_bench_support.hpp"
#include "sdk/qoz/asynchronous/operations.hpp"

namespace {

namespace asio = boost::asio;
using namespace qoz;
using namespace qoz::sdk;
using namespace qoz::bench;


EmulatorProcess g_emulator;

struct Sdk : BenchSdk {
  explicit Sdk(std::size_t workers) : BenchSdk(workers, g_emulator.port) {}
};

QozResult<std::uint64_t> sdk_put(Sdk& sdk) {
  PutObjectInput in;
  in.bucket = "bench";
  in.key = "big.bin";
  in.http.content_length = static_cast<std::int64_t>(kGiB);
  in.content = std::make_shared<StreamCell>(std::make_unique<RepeatSource>(kGiB));
  auto out = base::block_on(sdk.runtime.executor(), put_object(*sdk.client, in));
  if (!out) return std::unexpected(client_error("task failed"));
  if (!*out) return std::unexpected(std::move(out->error()));
  return static_cast<std::uint64_t>((*out)->request_info.status_code);
}

// The whole object through the SDK's body stream (length count and CRC-64 check included).
asio::awaitable<QozResult<std::uint64_t>> sdk_get(Sdk& sdk) {
  GetObjectInput in;
  in.bucket = "bench";
  in.key = "big.bin";
  auto out = co_await get_object(*sdk.client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  std::uint64_t n = 0;
  for (;;) {
    auto chunk = co_await out->content.next();
    if (!chunk) co_return std::unexpected(QozClientError{chunk.error().text, chunk.error(), {}});
    if (!*chunk) break;
    n += (*chunk)->bytes.size();
  }
  co_return n;
}

void BM_SdkPut(benchmark::State& state) {
  Sdk sdk(static_cast<std::size_t>(state.range(0)));
  sdk_put(sdk);  // the emulator's first upload pays for fresh memory; measure the steady state
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_seconds(RUSAGE_SELF);
    auto r = sdk_put(sdk);
    cpu += cpu_seconds(RUSAGE_SELF) - before;
    if (!r || *r != 200) state.SkipWithError("upload failed");
  }
  report_per_gib(state, kGiB, cpu);
}
// Runtime workers: with one, a transfer and the coroutine reading it share a thread; with more,
// each chunk may cross threads, which costs CPU per byte.
BENCHMARK(BM_SdkPut)->Arg(1)->Arg(4)->ArgName("workers")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SdkGet(benchmark::State& state) {
  Sdk sdk(static_cast<std::size_t>(state.range(0)));
  if (auto r = sdk_put(sdk); !r || *r != 200) {
    state.SkipWithError("upload failed");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_seconds(RUSAGE_SELF);
    auto r = base::block_on(sdk.runtime.executor(), sdk_get(sdk));
    cpu += cpu_seconds(RUSAGE_SELF) - before;
    if (!r || !*r || **r != kGiB) state.SkipWithError("short download");
  }
  report_per_gib(state, kGiB, cpu);
}
BENCHMARK(BM_SdkGet)->Arg(1)->Arg(4)->ArgName("workers")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlToolPut(benchmark::State& state) {
  const char* path = "/tmp/qoz_sdk_bench_1GiB";  // sparse: served from the page cache
  if (!create_sparse_file(path, kGiB)) {
    state.SkipWithError("cannot create the upload file");
    return;
  }
  run_curl_per_gib(
      state, fmt::format("-H \"Expect:\" -T {} http://127.0.0.1:{}/bench/curl.bin", path, g_emulator.port), kGiB);
  std::remove(path);
}
BENCHMARK(BM_CurlToolPut)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlToolGet(benchmark::State& state) {
  run_curl_per_gib(state, fmt::format("http://127.0.0.1:{}/bench/big.bin", g_emulator.port), kGiB);
}
BENCHMARK(BM_CurlToolGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // One 1 GiB region ready for the first upload.
  g_emulator = start_emulator_process({"bench"}, {}, kGiB, kGiB);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_emulator_process(g_emulator);
  return 0;
}
