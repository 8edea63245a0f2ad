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
#include "sdk/qoz/operation.hpp"

namespace {

namespace asio = boost::asio;
using namespace qoz;
using namespace qoz::sdk;
using namespace qoz::bench;

constexpr std::size_t kBlock = 1 << 20;

EmulatorProcess g_emulator;

struct Sdk : BenchSdk {
  explicit Sdk(std::size_t workers) : BenchSdk(workers, g_emulator.port) {}
};

QozRequest request(std::string op, HttpMethod m) {
  QozRequest r;
  r.operation = std::move(op);
  r.bucket = "bench";
  r.key = "big.bin";
  r.method = m;
  return r;
}

asio::awaitable<QozResult<std::uint64_t>> drain(QozRequest, http::Response response, RequestInfo, UserMeta) {
  // Into one reused buffer, as a reader writing to a file or a cache block would.
  std::vector<std::byte> buffer(kBlock);
  std::uint64_t n = 0;
  for (;;) {
    auto m = co_await response.body.read_some(buffer);
    if (!m) co_return std::unexpected(client_error(m.error().message));
    if (*m == 0) break;
    n += *m;
  }
  co_return n;
}

asio::awaitable<QozResult<std::uint64_t>> status_only(QozRequest, http::Response r, RequestInfo, UserMeta) {
  co_return static_cast<std::uint64_t>(r.status);
}

QozResult<std::uint64_t> sdk_put(Sdk& sdk) {
  auto r = request("PutObject", HttpMethod::put);
  r.header["Content-Length"] = std::to_string(kGiB);
  auto body = [] {
    return QozResult<std::optional<RequestBody>>(
        std::optional<RequestBody>{RequestBody::stream(std::make_unique<RepeatSource>(kGiB), kGiB)});
  };
  auto out = base::block_on(sdk.runtime.executor(), run_operation(*sdk.client, r, body, status_only));
  return out ? std::move(*out) : QozResult<std::uint64_t>(std::unexpected(client_error("task failed")));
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
    auto body = [] { return QozResult<std::optional<RequestBody>>(std::optional<RequestBody>{}); };
    auto r = base::block_on(sdk.runtime.executor(),
                            run_operation(*sdk.client, request("GetObject", HttpMethod::get), body, drain));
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
