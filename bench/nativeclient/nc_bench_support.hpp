// The native-client benchmarks' set-up: qoz-emulator as a child process started from its binary
// (so that this process's resident memory and CPU are the client's alone), and the object back
// end with a ClientCore over it for an emulator at a given endpoint.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "base/runtime.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"
#include "nativeclient/services/client_core.hpp"
#include "tests/support/loopback.hpp"

extern char** environ;

namespace qoz::bench {

// qoz-emulator run from `binary`, listening on a free loopback port and serving bucket "bench";
// stopped and reaped on destruction.
struct SpawnedEmulator {
  explicit SpawnedEmulator(const std::string& binary) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* args[] = {binary.c_str(), "--listen", "127.0.0.1:0", "--bucket", "bench", nullptr};
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, const_cast<char**>(args), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[512];
    const std::regex port_re(R"(127\.0\.0\.1:(\d+))");
    std::smatch m;
    while (!std::regex_search(text, m, port_re)) {
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) std::abort();
      text.append(buffer, static_cast<std::size_t>(n));
    }
    port = std::stoi(m[1]);
    reader = out[0];
  }
  ~SpawnedEmulator() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(reader);
  }
  SpawnedEmulator(const SpawnedEmulator&) = delete;
  SpawnedEmulator& operator=(const SpawnedEmulator&) = delete;

  pid_t pid = 0;
  int port = 0;
  int reader = -1;
};

// The object back end on `runtime` for an emulator at `endpoint` ("http://host:port"), every host
// resolved to loopback. Aborts when it cannot be built: a benchmark has nothing to measure then.
inline std::shared_ptr<nc::QozUniClient> new_bench_backend(boost::asio::any_io_executor runtime,
                                                           std::string endpoint) {
  nc::QozUniClientSettings s;
  s.runtime = std::move(runtime);
  s.region = "r1";
  s.endpoint = std::move(endpoint);
  s.access_key_id = "AK";
  s.secret_access_key = "SK";
  s.dns_cache_async_refresh = false;
  s.resolver = std::make_shared<test_support::LoopbackResolver>();
  auto backend = nc::new_qoz_uni_client(std::move(s));
  if (!backend) std::abort();
  return *backend;
}

// A ClientCore over `backend` on `runtime`, with no metrics.
inline std::shared_ptr<nc::ClientCore> new_bench_core(std::shared_ptr<nc::QozUniClient> backend,
                                                      base::Runtime& runtime) {
  auto core = std::make_shared<nc::ClientCore>();
  core->backend = std::move(backend);
  core->metrics = std::make_shared<nc::NoopMetrics>();
  core->executor = runtime.executor();
  core->blocking = runtime.blocking_executor();
  return core;
}

}  // namespace qoz::bench
