// The program with a stand-in file system in place of the real one, so the launcher, the worker
// gates, the control socket and the stop paths can be driven end to end without a mount.
// QOZ_TEST_STAND_IN picks its behaviour ("ok", "fail_start", "fail_start_late",
// "slow_start", "fail_shutdown"); every call is
// appended to the file named by QOZ_TEST_STAND_IN_LOG.
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

#include "app/run.hpp"

namespace {

void record(const std::string& line) {
  if (const char* path = std::getenv("QOZ_TEST_STAND_IN_LOG")) {
    std::ofstream(path, std::ios::app) << line << std::endl;
  }
}

// How long "slow_start" takes to start: QOZ_TEST_SLOW_START_SEC, 3 s by default.
int slow_start_seconds() {
  const char* s = std::getenv("QOZ_TEST_SLOW_START_SEC");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 3;
}

std::string mode() {
  const char* m = std::getenv("QOZ_TEST_STAND_IN");
  return m ? m : "ok";
}

class StandIn final : public qoz::app::MountedFileSystem {
 public:
  std::expected<void, qoz::app::AppError> start(const std::string& mount_point, std::function<void()>) override {
    record("start " + mount_point);
    if (mode() == "slow_start") std::this_thread::sleep_for(std::chrono::seconds(slow_start_seconds()));
    if (mode() == "fail_start_late") std::this_thread::sleep_for(std::chrono::milliseconds(120));
    if (mode() == "fail_start" || mode() == "fail_start_late") {
      return std::unexpected(qoz::app::AppError::make(qoz::app::ErrorKind::other, "stand-in start failed"));
    }
    return {};
  }
  void stop() noexcept override { record("stop"); }
  std::uint64_t shutdown() noexcept override {
    record("shutdown");
    return mode() == "fail_shutdown" ? 2 : 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  qoz::app::RunDeps deps;
  deps.file_system = [](const qoz::fs::FuseConfig& config)
      -> std::expected<std::unique_ptr<qoz::app::MountedFileSystem>, qoz::app::AppError> {
    record("build pid=" + std::to_string(::getpid()));
    record(std::string("build secret=") + (config.secret_access_key ? *config.secret_access_key : "none"));
    return std::make_unique<StandIn>();
  };
  return qoz::app::main_entry(std::vector<std::string>(argv, argv + argc), deps);
}
