// Listing 100,000 objects of an in-process qoz-emulator over loopback HTTP, 1000 keys a page:
//  - DirectPages: the back end's list_objects called page after page by one task (the reference);
//  - ListStream: the same listing through a list stream and its background pager.
// The pager must not add cost: ListStream's objects_per_s should be at least 0.95 × DirectPages'.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "emulator/emulator.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"
#include "nativeclient/services/list_stream.hpp"
#include "tests/support/loopback.hpp"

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
    nc::QozUniClientSettings s;
    s.runtime = runtime.executor();
    s.region = "r1";
    s.endpoint = fmt::format("http://{}:{}", emu->endpoint_host(), emu->port());
    s.access_key_id = "AK";
    s.secret_access_key = "SK";
    s.dns_cache_async_refresh = false;
    s.resolver = std::make_shared<test_support::LoopbackResolver>();
    backend = *nc::new_qoz_uni_client(std::move(s));
    core = std::make_shared<nc::ClientCore>();
    core->backend = backend;
    core->metrics = std::make_shared<nc::NoopMetrics>();
    core->executor = runtime.executor();
    core->blocking = runtime.blocking_executor();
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

}  // namespace

BENCHMARK_MAIN();
