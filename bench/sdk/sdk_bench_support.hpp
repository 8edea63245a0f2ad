// The object-SDK benchmarks' set-up: qoz-emulator in a child process (so the CPU counters of this
// process are the client's own) and an SDK client on its own runtime that reaches it on loopback.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "emulator/emulator.hpp"
#include "sdk/qoz/client.hpp"
#include "tests/support/loopback.hpp"

namespace qoz::bench {

struct EmulatorProcess {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// Forks an emulator serving `buckets`, filled by `populate` before its port is handed back. The
// emulator faults in `memory_reserve` bytes of object memory (in regions of `reserve_region`
// bytes) before that, so that the first uploads measure the client and not fresh pages.
// `control`: also serve the fault and request-log endpoints (at the loopback address).
inline EmulatorProcess start_emulator_process(std::vector<std::string> buckets,
                                              const std::function<void(emulator::Emulator&)>& populate = {},
                                              std::uint64_t memory_reserve = 0,
                                              std::uint64_t reserve_region = 8ull << 20, bool control = false) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  EmulatorProcess child;
  child.pid = fork();
  if (child.pid == 0) {
    emulator::EmulatorOptions o;
    o.buckets = std::move(buckets);
    o.record_requests = false;
    o.memory_reserve = memory_reserve;
    o.memory_reserve_region = reserve_region;
    o.enable_control_api = control;
    auto emu = emulator::Emulator::start(o);
    if (!emu) _exit(1);
    if (populate) populate(**emu);
    std::uint16_t port = (*emu)->port();
    if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
    pause();
    _exit(0);
  }
  if (read(fds[0], &child.port, sizeof child.port) != sizeof child.port) std::abort();
  return child;
}

inline void stop_emulator_process(const EmulatorProcess& child) {
  kill(child.pid, SIGTERM);
  waitpid(child.pid, nullptr, 0);
}

using test_support::LoopbackResolver;

// A client with `workers` runtime threads for the emulator on `port`.
struct BenchSdk {
  base::Runtime runtime;
  std::shared_ptr<sdk::QozSdkClient> client;

  BenchSdk(std::size_t workers, std::uint16_t port)
      : runtime({.worker_threads = workers, .blocking_threads = 1, .name = "bench"}) {
    sdk::QozClientOptions o;
    o.access_key_id = "AK";
    o.secret_access_key = "SK";
    o.region = "cn-beijing";
    o.endpoint = fmt::format("http://emulator.qoz.test:{}", port);
    o.control_endpoint = o.endpoint;
    o.runtime = runtime.executor();
    o.config.request_timeout_ms = 0;
    o.config.dns_cache_async_refresh = false;
    client = *sdk::build_qoz_sdk_client_with(std::move(o), std::make_shared<LoopbackResolver>());
  }
  ~BenchSdk() { (void)base::block_on(runtime.executor(), client->close()); }
  BenchSdk(const BenchSdk&) = delete;
  BenchSdk& operator=(const BenchSdk&) = delete;
};

}  // namespace qoz::bench
