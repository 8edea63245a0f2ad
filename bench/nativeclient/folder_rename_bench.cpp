// Folder rename of 10,000 objects on an in-process qoz-emulator over loopback HTTP:
//  - FlatWalk: QozClient::rename_folder on a flat bucket (walk with 10 copies in flight, then
//    one delete per copied key, conditional on the version copied, 10 in flight);
//  - HierarchicalNative: the same call on a hierarchical bucket (one service rename);
//  - SdkCopyDelete: the reference, the back end's copy_object then delete_object for every object
//    at the same concurrency (10), with the keys already known (no listing).
// Reported as objects_per_s. The objects are written before each timed run.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/task.hpp"
#include "bench/nativeclient/nc_bench_support.hpp"
#include "emulator/emulator.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"
#include "nativeclient/qoz_client.hpp"
#include "nativeclient/services/permits.hpp"
#include "nativeclient/services/wait_group.hpp"

namespace {

using namespace qoz;
constexpr int kObjects = 10000;

struct Setup {
  Setup() {
    // Client and emulator share this process: give both sides of every connection room.
    rlimit fds{};
    if (::getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < fds.rlim_max) {
      fds.rlim_cur = fds.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &fds);
    }
    emulator::EmulatorOptions o;
    o.credentials = {{"AK", "SK", ""}};
    o.buckets = {"flat"};
    o.hns_buckets = {"tree"};
    o.record_requests = false;
    emu = std::move(*emulator::Emulator::start(o));
    backend = bench::new_bench_backend(runtime.executor(), fmt::format("http://{}:{}", emu->endpoint_host(), emu->port()));
    core = bench::new_bench_core(backend, runtime);
    client = std::make_shared<nc::QozClient>(core);
  }
  ~Setup() { (void)runtime.block_on(backend->close()); }

  std::vector<std::string> fill(const std::string& bucket, const std::string& folder, bool markers) {
    std::vector<std::string> keys;
    if (markers) {
      emu->put_object(bucket, folder + "/", "");
      for (int d = 0; d < 100; ++d) emu->put_object(bucket, fmt::format("{}/{:03}/", folder, d), "");
    }
    for (int i = 0; i < kObjects; ++i) {
      keys.push_back(fmt::format("{}/{:03}/obj{:06}", folder, i % 100, i));
      emu->put_object(bucket, keys.back(), "0123456789abcdef");
    }
    return keys;
  }

  base::Runtime runtime{{.worker_threads = 4, .name = "bench"}};
  std::unique_ptr<emulator::Emulator> emu;
  std::shared_ptr<nc::QozUniClient> backend;
  nc::ClientCoreRef core;
  std::shared_ptr<nc::QozClient> client;
};

Setup& setup() {
  static Setup s;
  return s;
}

void rename_folder(benchmark::State& state, const std::string& bucket) {
  auto& s = setup();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto src = fmt::format("src{}", round);
    const auto dst = fmt::format("dst{}", round++);
    s.fill(bucket, src, bucket == "tree");
    state.ResumeTiming();
    auto r = s.runtime.block_on(s.client->rename_folder(bucket, dst, bucket, src, std::nullopt));
    if (!r || !*r) {
      state.SkipWithError(r ? (*r).error().to_string().c_str() : "rename task failed");
      break;
    }
  }
  state.counters["objects_per_s"] =
      benchmark::Counter(static_cast<double>(kObjects) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FolderRename_FlatWalk(benchmark::State& state) { rename_folder(state, "flat"); }
void BM_FolderRename_HierarchicalNative(benchmark::State& state) { rename_folder(state, "tree"); }

boost::asio::awaitable<void> copy_then_delete(nc::UniClientRef backend, std::string key, std::string dst,
                                              nc::OwnedPermit permit, std::shared_ptr<nc::WaitGroup> group,
                                              std::shared_ptr<std::atomic<int>> failures) {
  nc::WaitGroup::DoneGuard done(group);
  const nc::OwnedPermit held = std::move(permit);
  auto copied = co_await backend->copy_object("flat", dst, "flat", key, std::nullopt, std::nullopt, {}, std::nullopt,
                                              std::nullopt);
  if (!copied) ++*failures;
  auto deleted = co_await backend->delete_object("flat", key, std::nullopt, std::nullopt, false);
  if (!deleted) ++*failures;
}

boost::asio::awaitable<int> sdk_copy_delete(Setup& s, std::vector<std::string> keys, std::string src, std::string dst) {
  auto permits = nc::new_shared_semaphore(nc::QozClient::kWalkPermits);
  auto group = nc::WaitGroup::create();
  auto failures = std::make_shared<std::atomic<int>>(0);
  for (auto& key : keys) {
    auto permit = co_await nc::acquire_owned_permit(permits);
    if (!permit) co_return -1;
    group->add();
    auto target = dst + key.substr(src.size());
    base::spawn(s.core->executor,
                copy_then_delete(s.backend, std::move(key), std::move(target), std::move(*permit), group, failures))
        .detach();
  }
  co_await group->wait();
  co_return failures->load();
}

void BM_FolderRename_SdkCopyDelete(benchmark::State& state) {
  auto& s = setup();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto src = fmt::format("ref{}", round);
    const auto dst = fmt::format("refdst{}", round++);
    auto keys = s.fill("flat", src, false);
    state.ResumeTiming();
    auto failures = s.runtime.block_on(sdk_copy_delete(s, std::move(keys), src, dst));
    if (!failures || *failures != 0) {
      state.SkipWithError("copy or delete failed");
      break;
    }
  }
  state.counters["objects_per_s"] =
      benchmark::Counter(static_cast<double>(kObjects) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_FolderRename_SdkCopyDelete)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FolderRename_FlatWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FolderRename_HierarchicalNative)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
