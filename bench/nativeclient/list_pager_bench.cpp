// Listing 100,000 objects of an in-process qoz-emulator over loopback HTTP, 1000 keys a page:
//  - SdkPages: the object SDK's own list_objects_type2, page after page, by one task (the reference);
//  - DirectPages: the back end's list_objects the same way;
//  - ListStream: the same listing through a list stream and its background pager.
// The pager must not add cost: StreamVsSdk runs the SDK's listing and the list stream in turn and
// reports the stream's throughput as a fraction of the SDK's (goal: at least 0.95).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/runtime.hpp"
#include "bench/nativeclient/nc_bench_support.hpp"
#include "emulator/emulator.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"
#include "nativeclient/services/list_stream.hpp"
#include "sdk/qoz/asynchronous/operations.hpp"

namespace {

using namespace qoz;
constexpr int kObjects = 100000;

struct Setup {
  Setup() {
    emulator::EmulatorOptions o;
    o.credentials = {{"AK", "SK", ""}};
    o.buckets = {"bench"};
    o.record_requests = false;
    emu = std::move(*emulator::Emulator::start(o));
    for (int i = 0; i < kObjects; ++i) emu->put_object("bench", fmt::format("dir/{:03}/obj{:06}", i % 100, i), "x");
    backend = bench::new_bench_backend(runtime.executor(), fmt::format("http://{}:{}", emu->endpoint_host(), emu->port()));
    core = bench::new_bench_core(backend, runtime);
  }
  ~Setup() { (void)runtime.block_on(backend->close()); }

  base::Runtime runtime{{.worker_threads = 4, .name = "bench"}};
  std::unique_ptr<emulator::Emulator> emu;
  std::shared_ptr<nc::QozUniClient> backend;
  std::shared_ptr<nc::ClientCore> core;
};

Setup& setup() {
  static Setup s;
  return s;
}

boost::asio::awaitable<std::int64_t> sdk_pages(std::shared_ptr<nc::QozUniClient> backend) {
  std::int64_t count = 0;
  sdk::ListObjectsType2Input input;
  input.bucket = "bench";
  input.prefix = "dir/";
  input.max_keys = 1000;
  input.list_meta = true;
  input.single_page = true;
  for (;;) {
    auto page = co_await sdk::list_objects_type2(backend->read_client(), input);
    if (!page) co_return -1;
    count += static_cast<std::int64_t>(page->contents.size());
    if (!page->is_truncated) co_return count;
    input.continuation_token = page->next_continuation_token;
  }
}

boost::asio::awaitable<std::int64_t> direct_pages(nc::UniClientRef backend) {
  std::int64_t count = 0;
  std::string token;
  for (;;) {
    auto page = co_await backend->list_objects("bench", "dir/", 1000, "", token, "", true);
    if (!page) co_return -1;
    count += static_cast<std::int64_t>(page->contents.size());
    if (!page->is_truncated) co_return count;
    token = page->next_continuation_token;
  }
}

boost::asio::awaitable<std::int64_t> through_stream(std::shared_ptr<nc::ClientCore> core) {
  nc::ListStream stream(core, {.bucket = "bench", .prefix = "dir/", .max_keys = 1000});
  std::int64_t count = 0;
  for (;;) {
    auto page = co_await stream.next_page();
    if (!page) co_return -1;
    if (!*page) break;
    count += static_cast<std::int64_t>((*page)->objects.size());
  }
  co_await stream.close();
  co_return count;
}

void report(benchmark::State& state, std::int64_t listed) {
  if (listed != kObjects) state.SkipWithError("listing incomplete");
  state.SetItemsProcessed(state.iterations() * kObjects);
}

void SdkPages(benchmark::State& state) {
  auto& s = setup();
  std::int64_t listed = 0;
  for (auto _ : state) listed = *s.runtime.block_on(sdk_pages(s.backend));
  report(state, listed);
}
BENCHMARK(SdkPages)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void DirectPages(benchmark::State& state) {
  auto& s = setup();
  std::int64_t listed = 0;
  for (auto _ : state) listed = *s.runtime.block_on(direct_pages(s.backend));
  report(state, listed);
}
BENCHMARK(DirectPages)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void ListStream(benchmark::State& state) {
  auto& s = setup();
  std::int64_t listed = 0;
  for (auto _ : state) listed = *s.runtime.block_on(through_stream(s.core));
  report(state, listed);
}
BENCHMARK(ListStream)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// A reference listing and the list stream in turn within each iteration (their order alternating),
// so that a load that drifts on a shared machine weighs on both alike; the counter is the list
// stream's throughput as a fraction of the reference's (goal against the SDK: at least 0.95).
// StreamVsBackend tells the pager's own cost from the back end's conversion of the answers.
enum class Reference { sdk, backend };

void Interleaved(benchmark::State& state, Reference reference) {
  auto& s = setup();
  double sdk_seconds = 0, stream_seconds = 0;
  double sdk_best = 1e9, stream_best = 1e9;
  bool sdk_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool sdk = (turn == 0) == sdk_first;
      const auto start = std::chrono::steady_clock::now();
      const std::int64_t listed =
          !sdk ? *s.runtime.block_on(through_stream(s.core))
          : reference == Reference::sdk ? *s.runtime.block_on(sdk_pages(s.backend))
                                        : *s.runtime.block_on(direct_pages(s.backend));
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      (sdk ? sdk_seconds : stream_seconds) += took.count();
      double& best = sdk ? sdk_best : stream_best;
      best = std::min(best, took.count());
      if (listed != kObjects) state.SkipWithError("listing incomplete");
    }
    sdk_first = !sdk_first;
  }
  const bool sdk = reference == Reference::sdk;
  state.counters[sdk ? "stream_vs_sdk" : "stream_vs_backend"] = sdk_seconds / stream_seconds;
  // The best runs of each, least disturbed by other work on the machine.
  state.counters[sdk ? "best_stream_vs_sdk" : "best_stream_vs_backend"] = sdk_best / stream_best;
  state.SetItemsProcessed(state.iterations() * 2 * kObjects);
}
void StreamVsSdk(benchmark::State& state) { Interleaved(state, Reference::sdk); }
void StreamVsBackend(benchmark::State& state) { Interleaved(state, Reference::backend); }
BENCHMARK(StreamVsSdk)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(12);
BENCHMARK(StreamVsBackend)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(12);

}  // namespace

BENCHMARK_MAIN();
