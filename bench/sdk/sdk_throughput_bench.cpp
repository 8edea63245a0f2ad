// 1 GiB PUT and GET through the object SDK (signing, CRC-64 of the upload, response step) to
// qoz-emulator on loopback, against the curl command-line tool on the same emulator in the same
// run. The emulator runs in a child process, so "cpu_s_per_GiB" (user + system seconds per GiB) is
// the client's own.
//
//   bench/sdk/qoz_sdk_bench --benchmark_min_time=1
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "emulator/emulator.hpp"
#include "sdk/qoz/operation.hpp"

namespace {

namespace asio = boost::asio;
using namespace qoz;
using namespace qoz::sdk;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::size_t kBlock = 1 << 20;

std::uint16_t g_port = 0;
pid_t g_emulator = -1;

void start_emulator() {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  g_emulator = fork();
  if (g_emulator == 0) {
    emulator::EmulatorOptions o;
    o.buckets = {"bench"};
    o.record_requests = false;
    auto emu = emulator::Emulator::start(o);
    if (!emu) _exit(1);
    std::uint16_t port = (*emu)->port();
    if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
    pause();
    _exit(0);
  }
  if (read(fds[0], &g_port, sizeof g_port) != sizeof g_port) std::abort();
}

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

void report(benchmark::State& state, std::uint64_t bytes, double cpu) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["cpu_s_per_GiB"] =
      cpu / (static_cast<double>(bytes) * static_cast<double>(state.iterations()) / kGiB);
}

class RepeatSource final : public http::BodySource {
 public:
  explicit RepeatSource(std::uint64_t total) : left_(total) {
    block_ = http::Chunk::from_vector(std::vector<std::byte>(kBlock, std::byte{'y'}));
  }
  asio::awaitable<std::expected<std::optional<http::Chunk>, std::string>> next() override {
    if (left_ == 0) co_return std::optional<http::Chunk>{};
    http::Chunk c = block_;
    c.bytes = c.bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(left_, kBlock)));
    left_ -= c.bytes.size();
    co_return std::optional<http::Chunk>(std::move(c));
  }

 private:
  http::Chunk block_;
  std::uint64_t left_;
};

class LoopbackResolver final : public HostResolver {
 public:
  asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> lookup(std::string) override {
    co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  }
};

struct Sdk {
  base::Runtime runtime;
  std::shared_ptr<QozSdkClient> client;
  explicit Sdk(std::size_t workers)
      : runtime({.worker_threads = workers, .blocking_threads = 1, .name = "bench"}) {
    QozClientOptions o;
    o.access_key_id = "AK";
    o.secret_access_key = "SK";
    o.region = "cn-beijing";
    o.endpoint = fmt::format("http://emulator.qoz.test:{}", g_port);
    o.control_endpoint = o.endpoint;
    o.runtime = runtime.executor();
    o.config.request_timeout_ms = 0;
    o.config.dns_cache_async_refresh = false;
    client = *build_qoz_sdk_client_with(std::move(o), std::make_shared<LoopbackResolver>());
  }
  ~Sdk() { base::block_on(runtime.executor(), client->close()); }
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
  report(state, kGiB, cpu);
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
  report(state, kGiB, cpu);
}
BENCHMARK(BM_SdkGet)->Arg(1)->Arg(4)->ArgName("workers")->Unit(benchmark::kMillisecond)->UseRealTime();

void run_curl(benchmark::State& state, const std::string& args) {
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    const int rc = std::system(("curl -s -f -o /dev/null " + args).c_str());
    cpu += cpu_seconds(RUSAGE_CHILDREN) - before;
    if (rc != 0) state.SkipWithError("curl failed");
  }
  report(state, kGiB, cpu);
}

void BM_CurlToolPut(benchmark::State& state) {
  const char* path = "/tmp/qoz_sdk_bench_1GiB";  // sparse: served from the page cache
  FILE* f = std::fopen(path, "w");
  if (f == nullptr || ftruncate(fileno(f), static_cast<off_t>(kGiB)) != 0) {
    state.SkipWithError("cannot create the upload file");
    return;
  }
  std::fclose(f);
  run_curl(state, fmt::format("-H \"Expect:\" -T {} http://127.0.0.1:{}/bench/curl.bin", path, g_port));
  std::remove(path);
}
BENCHMARK(BM_CurlToolPut)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlToolGet(benchmark::State& state) {
  run_curl(state, fmt::format("http://127.0.0.1:{}/bench/big.bin", g_port));
}
BENCHMARK(BM_CurlToolGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  start_emulator();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(g_emulator, SIGTERM);
  waitpid(g_emulator, nullptr, 0);
  return 0;
}
