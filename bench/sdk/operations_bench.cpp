// The object SDK's operations on loopback against qoz-emulator (in a child process, so the CPU
// counters are the client's own): a 100,000-object listing, a 1 GiB multipart upload in 8 MiB
// parts at 1, 4 and 16 parts in flight, 128 PUTs of 8 MiB one at a time to new and to replaced
// keys, a 1 GiB download in 8 MiB ranges, and small objects put and deleted one at a time; each
// next to the curl tool doing the same transfers on the same emulator in the same run.
//
//   bench/sdk/qoz_sdk_operations_bench --benchmark_min_time=1
//   QOZ_BENCH_SDK_LOG=/tmp/sdk-log bench/sdk/qoz_sdk_operations_bench --benchmark_filter=Small
//
// With QOZ_BENCH_SDK_LOG the SDK's INFO lines (one per request) are written to that folder's
// common.<date>.<n>.log by the SDK's log writer, as a mount writes them; without it they are
// filtered out before they are formatted.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/task.hpp"
#include "bench/bench_support.hpp"
#include "bench/repeat_source.hpp"
#include "bench/sdk/sdk_bench_support.hpp"
#include "sdk/qoz/asynchronous/operations.hpp"
#include "sdk/qoz/logging.hpp"
#include "sdk/records/qoz_listing_records.hpp"

namespace {

namespace asio = boost::asio;
using namespace qoz;
using namespace qoz::sdk;
using namespace qoz::bench;

constexpr std::uint64_t kPart = 8ull << 20;
constexpr int kListedObjects = 100'000;

EmulatorProcess g_emulator;

// Seconds per listing of every repetition, for the comparison printed after the table.
std::vector<double> g_sdk_listing_s;
std::vector<double> g_curl_listing_s;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Sdk : BenchSdk {
  Sdk() : BenchSdk(4, g_emulator.port) {}

  template <class T>
  QozResult<T> run(asio::awaitable<QozResult<T>> op) {
    auto r = base::block_on(runtime.executor(), std::move(op));
    if (!r) return std::unexpected(client_error("task failed"));
    return std::move(*r);
  }
};

void run_curl(benchmark::State& state, const std::string& args, std::uint64_t bytes) {
  const double cpu = run_curl_tool(state, args);
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}

// ---- listing ----------------------------------------------------------------------------------

// Page after page from one task, as a directory listing in the file system runs: the next page
// is asked for as soon as one is decoded, without a round trip through a foreign thread.
asio::awaitable<QozResult<std::size_t>> list_all(QozSdkClient& client) {
  ListObjectsType2Input in;
  in.bucket = "listing";
  in.max_keys = 1000;
  std::size_t seen = 0;
  for (;;) {
    auto page = co_await list_objects_type2(client, in);
    if (!page) co_return std::unexpected(std::move(page.error()));
    seen += page->contents.size();
    if (!page->is_truncated) co_return seen;
    in.continuation_token = page->next_continuation_token;
  }
}

void BM_SdkList100k(benchmark::State& state) {
  Sdk sdk;
  double cpu = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const double before = cpu_seconds(RUSAGE_SELF);
    auto seen = sdk.run(list_all(*sdk.client));
    cpu += cpu_seconds(RUSAGE_SELF) - before;
    if (!seen) {
      state.SkipWithError("listing failed");
      return;
    }
    if (*seen != static_cast<std::size_t>(kListedObjects)) state.SkipWithError("short listing");
  }
  g_sdk_listing_s.push_back(seconds_since(started) / static_cast<double>(state.iterations()));
  state.counters["objects_per_s"] =
      benchmark::Counter(static_cast<double>(kListedObjects) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SdkList100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 100 pages fetched by curl in one process (URL globbing over start-after markers).
void BM_CurlList100k(benchmark::State& state) {
  std::string urls;
  for (int page = 0; page < kListedObjects / 1000; ++page) {
    const std::string after = page == 0 ? "" : fmt::format("&start-after=dir/obj-{:06}", page * 1000 - 1);
    urls += fmt::format(" -o /dev/null \"http://127.0.0.1:{}/listing?list-type=2&max-keys=1000{}\"", g_emulator.port, after);
  }
  const auto started = std::chrono::steady_clock::now();
  run_curl(state, urls, 0);
  g_curl_listing_s.push_back(seconds_since(started) / static_cast<double>(state.iterations()));
  state.counters["objects_per_s"] =
      benchmark::Counter(static_cast<double>(kListedObjects) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CurlList100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 1,000-object page as the service words it, decoded without the network: the decoding share
// of the listing above.
std::string listing_page_body() {
  std::string body =
      R"({"Name":"listing","Prefix":"","StartAfter":"","ContinuationToken":"","MaxKeys":1000,"Delimiter":"",)"
      R"("IsTruncated":true,"EncodingType":"","KeyCount":1000,"NextContinuationToken":"K6469722f6f626a2d303030393939",)"
      R"("CommonPrefixes":[],"Contents":[)";
  for (int i = 0; i < 1000; ++i) {
    if (i != 0) body += ',';
    body += fmt::format(
        R"({{"Key":"dir/obj-{:06}","LastModified":"2026-12-14T09:37:46.{:03}Z","ETag":"\"0a16eef883efae450000000000000001\"",)"
        R"("Size":1,"Owner":{{"ID":"anonymous"}},"StorageClass":"STANDARD","HashCrc64ecma":"727031140999736901",)"
        R"("HashCrc32c":"2839306131","Type":"Normal","IsDir":false}})",
        i, i % 1000);
  }
  body += "]}";
  return body;
}

void BM_DecodeListPage(benchmark::State& state) {
  const std::string body = listing_page_body();
  for (auto _ : state) {
    auto page = records::deserialize_list_objects_type2_output(body);
    if (!page || page->contents.size() != 1000) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
  state.counters["objects_per_s"] = benchmark::Counter(1000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeListPage)->Unit(benchmark::kMicrosecond);

// ---- multipart upload -------------------------------------------------------------------------

ContentBuffer part_buffer() {
  static const ContentBuffer buffer = [] {
    ContentBuffer b;
    b.append(http::Chunk::from_vector(std::vector<std::byte>(kPart, std::byte{'m'})));
    return b;
  }();
  return buffer;
}

asio::awaitable<QozResult<std::vector<CompletePart>>> upload_parts(QozSdkClient& client, std::string upload_id,
                                                                   std::size_t in_flight) {
  const auto parts = static_cast<int>(kGiB / kPart);
  auto next = std::make_shared<std::atomic<int>>(1);
  auto done = std::make_shared<std::vector<CompletePart>>(static_cast<std::size_t>(parts));
  auto worker = [](QozSdkClient& c, std::string id, std::shared_ptr<std::atomic<int>> counter,
                   std::shared_ptr<std::vector<CompletePart>> out, int total) -> asio::awaitable<QozResult<bool>> {
    for (int n = counter->fetch_add(1); n <= total; n = counter->fetch_add(1)) {
      UploadPartFromBufferInput in;
      in.bucket = "bench";
      in.key = "multipart.bin";
      in.upload_id = id;
      in.part_number = n;
      in.content = part_buffer();
      auto r = co_await upload_part_from_buffer(c, in);
      if (!r) co_return std::unexpected(std::move(r.error()));
      (*out)[static_cast<std::size_t>(n - 1)] = CompletePart{n, r->etag};
    }
    co_return true;
  };
  std::vector<base::JoinHandle<QozResult<bool>>> handles;
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < in_flight; ++i) {
    handles.push_back(base::spawn(executor, worker(client, upload_id, next, done, parts)));
  }
  for (auto& h : handles) {
    auto r = co_await h.join();
    if (!r) co_return std::unexpected(client_error("part task failed"));
    if (!*r) co_return std::unexpected(std::move(r->error()));
  }
  co_return std::move(*done);
}

void BM_SdkMultipartUpload(benchmark::State& state) {
  Sdk sdk;
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  double cpu = 0;
  double parts_s = 0;
  double complete_s = 0;
  for (auto _ : state) {
    const double before = cpu_seconds(RUSAGE_SELF);
    CreateMultipartUploadInput create;
    create.bucket = "bench";
    create.key = "multipart.bin";
    auto created = sdk.run(create_multipart_upload(*sdk.client, create));
    if (!created) {
      state.SkipWithError("create failed");
      return;
    }
    const auto parts_start = std::chrono::steady_clock::now();
    auto parts = sdk.run(upload_parts(*sdk.client, created->upload_id, in_flight));
    const auto parts_end = std::chrono::steady_clock::now();
    if (!parts) {
      state.SkipWithError(parts.error().to_string().c_str());
      return;
    }
    CompleteMultipartUploadInput complete;
    complete.bucket = "bench";
    complete.key = "multipart.bin";
    complete.upload_id = created->upload_id;
    complete.parts = std::move(*parts);
    if (!sdk.run(complete_multipart_upload(*sdk.client, complete))) state.SkipWithError("complete failed");
    cpu += cpu_seconds(RUSAGE_SELF) - before;
    parts_s += std::chrono::duration<double>(parts_end - parts_start).count();
    complete_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - parts_end).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(kGiB) * state.iterations());
  state.counters["cpu_s"] = cpu / n;
  state.counters["parts_s"] = parts_s / n;
  state.counters["complete_s"] = complete_s / n;
}
BENCHMARK(BM_SdkMultipartUpload)->Arg(1)->Arg(4)->Arg(16)->ArgName("in_flight")->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- 8 MiB objects one at a time --------------------------------------------------------------
// 128 PUTs of 8 MiB, one after another, by the SDK and by curl, to new keys and to keys that
// already hold an object of that size. A new object costs the emulator fresh memory; a replaced
// one reuses what its predecessor freed. Having both in one run shows the client's share apart
// from the emulator's. The SDK sends "Expect: 100-continue" and a CRC-64 of each body; curl sends
// neither.

constexpr int kParts = static_cast<int>(kGiB / kPart);
int g_round = 0;  // makes the new keys of each iteration new

std::string object_prefix(const char* client, bool replace) {
  return replace ? fmt::format("{}-replaced", client) : fmt::format("{}-new-{}", client, ++g_round);
}

asio::awaitable<QozResult<bool>> put_objects(QozSdkClient& client, std::string prefix) {
  for (int i = 0; i < kParts; ++i) {
    PutObjectFromBufferInput in;
    in.bucket = "bench";
    in.key = fmt::format("{}-{}", prefix, i);
    in.content = part_buffer();
    auto r = co_await put_object_from_buffer(client, in);
    if (!r) co_return std::unexpected(std::move(r.error()));
  }
  co_return true;
}

void BM_SdkPut8MiBObjects(benchmark::State& state) {
  Sdk sdk;
  const bool replace = state.range(0) != 0;
  if (replace && !sdk.run(put_objects(*sdk.client, object_prefix("sdk", true)))) {
    state.SkipWithError("first upload failed");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    const std::string prefix = object_prefix("sdk", replace);
    const double before = cpu_seconds(RUSAGE_SELF);
    auto r = sdk.run(put_objects(*sdk.client, prefix));
    cpu += cpu_seconds(RUSAGE_SELF) - before;
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(kGiB) * state.iterations());
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SdkPut8MiBObjects)->Arg(0)->Arg(1)->ArgName("replace")->Unit(benchmark::kMillisecond)->UseRealTime();

const char* sparse_file(std::uint64_t size) {
  static const char* path = "/tmp/qoz_sdk_operations_bench_8MiB";
  if (!create_sparse_file(path, size)) std::abort();
  return path;
}

// The same 128 PUTs in one curl process.
std::string curl_put_args(const std::string& prefix) {
  const char* path = sparse_file(kPart);
  std::string args;
  for (int i = 0; i < kParts; ++i) {
    args += fmt::format(" -o /dev/null -H \"Expect:\" -T {} http://127.0.0.1:{}/bench/{}-{}", path, g_emulator.port,
                        prefix, i);
  }
  return args;
}

void BM_CurlPut8MiBObjects(benchmark::State& state) {
  const bool replace = state.range(0) != 0;
  if (replace && std::system(("curl -s -f" + curl_put_args(object_prefix("curl", true))).c_str()) != 0) {
    state.SkipWithError("first upload failed");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    const std::string args = curl_put_args(object_prefix("curl", replace));
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    const int rc = std::system(("curl -s -f" + args).c_str());
    cpu += cpu_seconds(RUSAGE_CHILDREN) - before;
    if (rc != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(kGiB) * state.iterations());
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CurlPut8MiBObjects)->Arg(0)->Arg(1)->ArgName("replace")->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- ranged download --------------------------------------------------------------------------

bool put_big_object(Sdk& sdk) {
  PutObjectInput in;
  in.bucket = "bench";
  in.key = "big.bin";
  in.http.content_length = static_cast<std::int64_t>(kGiB);
  in.content = std::make_shared<StreamCell>(std::make_unique<RepeatSource>(kGiB, std::byte{'r'}));
  return sdk.run(put_object(*sdk.client, in)).has_value();
}

asio::awaitable<QozResult<std::uint64_t>> ranged_download(QozSdkClient& client, std::uint64_t range) {
  std::uint64_t total = 0;
  for (std::uint64_t start = 0; start < kGiB; start += range) {
    GetObjectInput in;
    in.bucket = "bench";
    in.key = "big.bin";
    if (range < kGiB) {
      in.range_start = static_cast<std::int64_t>(start);
      in.range_end = static_cast<std::int64_t>(start + range - 1);
    }
    auto out = co_await get_object(client, in);
    if (!out) co_return std::unexpected(std::move(out.error()));
    for (;;) {
      auto chunk = co_await out->content.next();
      if (!chunk) co_return std::unexpected(QozClientError{chunk.error().text, chunk.error(), {}});
      if (!*chunk) break;
      total += (*chunk)->bytes.size();
    }
  }
  co_return total;
}

void BM_SdkRangedDownload(benchmark::State& state) {
  Sdk sdk;
  if (!put_big_object(sdk)) {
    state.SkipWithError("upload failed");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_seconds(RUSAGE_SELF);
    auto r = sdk.run(ranged_download(*sdk.client, static_cast<std::uint64_t>(state.range(0))));
    cpu += cpu_seconds(RUSAGE_SELF) - before;
    if (!r || *r != kGiB) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(kGiB) * state.iterations());
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}
// 8 MiB ranges, and the whole object in one GET (verified against its CRC-64).
BENCHMARK(BM_SdkRangedDownload)->Arg(kPart)->Arg(kGiB)->ArgName("range")->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 128 ranges through curl in one process.
void BM_CurlRangedDownload(benchmark::State& state) {
  {
    Sdk sdk;
    if (!put_big_object(sdk)) {
      state.SkipWithError("upload failed");
      return;
    }
  }
  std::string args;
  for (std::uint64_t start = 0; start < kGiB; start += kPart) {
    args += fmt::format(" -r {}-{} -o /dev/null http://127.0.0.1:{}/bench/big.bin", start, start + kPart - 1, g_emulator.port);
  }
  run_curl(state, args, kGiB);
}
BENCHMARK(BM_CurlRangedDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- small objects one at a time --------------------------------------------------------------
// What a mount pays per small file: a PUT of a few bytes and the conditional DELETE of it, one
// request at a time, by the SDK and by curl (one process, one connection, unconditional). The
// counters are microseconds per request.

constexpr int kSmallObjects = 500;

struct SmallRound {
  double put_s = 0, delete_s = 0;
  double put_cpu_s = 0, delete_cpu_s = 0;  // this process: the SDK, its runtime and its logging
};

asio::awaitable<QozResult<SmallRound>> put_delete_small(QozSdkClient& client, int round) {
  static const ContentBuffer body = [] {
    ContentBuffer b;
    b.append(http::Chunk::from_vector(std::vector<std::byte>(16, std::byte{'s'})));
    return b;
  }();
  std::vector<std::string> etags;
  etags.reserve(kSmallObjects);
  SmallRound out;
  const double cpu_started = cpu_seconds(RUSAGE_SELF);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kSmallObjects; ++i) {
    PutObjectFromBufferInput in;
    in.bucket = "bench";
    in.key = fmt::format("small-{}/f{}", round, i);
    in.content = body;
    auto r = co_await put_object_from_buffer(client, in);
    if (!r) co_return std::unexpected(std::move(r.error()));
    etags.push_back(std::move(r->etag));
  }
  out.put_s = seconds_since(started);
  const double cpu_deleting = cpu_seconds(RUSAGE_SELF);
  out.put_cpu_s = cpu_deleting - cpu_started;
  const auto deleting = std::chrono::steady_clock::now();
  for (int i = 0; i < kSmallObjects; ++i) {
    DeleteObjectInput in;
    in.bucket = "bench";
    in.key = fmt::format("small-{}/f{}", round, i);
    in.if_match = etags[static_cast<std::size_t>(i)];
    auto r = co_await delete_object(client, in);
    if (!r) co_return std::unexpected(std::move(r.error()));
  }
  out.delete_s = seconds_since(deleting);
  out.delete_cpu_s = cpu_seconds(RUSAGE_SELF) - cpu_deleting;
  co_return out;
}

void BM_SdkSmallObjects(benchmark::State& state) {
  Sdk sdk;
  SmallRound sum;
  for (auto _ : state) {
    auto r = sdk.run(put_delete_small(*sdk.client, ++g_round));
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    sum.put_s += r->put_s;
    sum.delete_s += r->delete_s;
    sum.put_cpu_s += r->put_cpu_s;
    sum.delete_cpu_s += r->delete_cpu_s;
  }
  const double n = static_cast<double>(state.iterations()) * kSmallObjects;
  state.counters["put_us"] = sum.put_s / n * 1e6;
  state.counters["delete_us"] = sum.delete_s / n * 1e6;
  state.counters["put_cpu_us"] = sum.put_cpu_s / n * 1e6;
  state.counters["delete_cpu_us"] = sum.delete_cpu_s / n * 1e6;
}
BENCHMARK(BM_SdkSmallObjects)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlSmallObjects(benchmark::State& state) {
  static const char* path = "/tmp/qoz_sdk_operations_bench_small";
  if (FILE* f = std::fopen(path, "w")) {
    std::fputs("ssssssssssssssss", f);
    std::fclose(f);
  }
  double put = 0, del = 0, put_cpu = 0, del_cpu = 0;
  for (auto _ : state) {
    const int round = ++g_round;
    std::string puts, deletes;
    for (int i = 0; i < kSmallObjects; ++i) {
      puts += fmt::format(" -T {} http://127.0.0.1:{}/bench/csmall-{}/f{}", path, g_emulator.port, round, i);
      deletes += fmt::format(" http://127.0.0.1:{}/bench/csmall-{}/f{}", g_emulator.port, round, i);
    }
    double cpu = cpu_seconds(RUSAGE_CHILDREN);
    auto started = std::chrono::steady_clock::now();
    if (std::system(("curl -s -f -o /dev/null -H \"Expect:\"" + puts).c_str()) != 0) state.SkipWithError("curl failed");
    put += seconds_since(started);
    put_cpu += cpu_seconds(RUSAGE_CHILDREN) - cpu;
    cpu = cpu_seconds(RUSAGE_CHILDREN);
    started = std::chrono::steady_clock::now();
    if (std::system(("curl -s -f -o /dev/null -X DELETE" + deletes).c_str()) != 0) state.SkipWithError("curl failed");
    del += seconds_since(started);
    del_cpu += cpu_seconds(RUSAGE_CHILDREN) - cpu;
  }
  const double n = static_cast<double>(state.iterations()) * kSmallObjects;
  state.counters["put_us"] = put / n * 1e6;
  state.counters["delete_us"] = del / n * 1e6;
  state.counters["put_cpu_us"] = put_cpu / n * 1e6;
  state.counters["delete_cpu_us"] = del_cpu / n * 1e6;
}
BENCHMARK(BM_CurlSmallObjects)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<sdk::SdkLogGuard> log_guards;
  if (const char* dir = std::getenv("QOZ_BENCH_SDK_LOG"); dir != nullptr && *dir != '\0') {
    auto guards = sdk::init_sdk_logging({"common", "info"}, {}, dir, 1ULL << 30, true, 0);
    if (!guards) {
      std::fprintf(stderr, "logging: %s\n", guards.error().c_str());
      return 1;
    }
    log_guards = std::move(*guards);
  }
  // 1 GiB of 8 MiB regions ready for the first round of parts.
  g_emulator = start_emulator_process(
      {"bench", "listing"},
      [](emulator::Emulator& emu) {
        for (int i = 0; i < kListedObjects; ++i) emu.put_object("listing", fmt::format("dir/obj-{:06}", i), "x");
      },
      kGiB, kPart);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_emulator_process(g_emulator);
  if (!g_sdk_listing_s.empty() && !g_curl_listing_s.empty()) {
    const double sdk = median(g_sdk_listing_s);
    const double curl = median(g_curl_listing_s);
    std::printf("Listing 100,000 objects (medians of %zu and %zu runs): SDK %.0f ms, curl %.0f ms, %.2fx curl's speed "
                "(goal >= 0.9: %s)\n",
                g_sdk_listing_s.size(), g_curl_listing_s.size(), sdk * 1e3, curl * 1e3, curl / sdk,
                curl / sdk >= 0.9 ? "met" : "not met");
  }
  return 0;
}
