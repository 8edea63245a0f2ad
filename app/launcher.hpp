// The background launcher and the worker's start gates.
//
// Launcher: starts this program again as "--background-worker" in a new session, stdin the
// start-confirmation pipe, stdout /dev/null, stderr appended to <log_dir>/startup.log. The -o
// text (it may hold credentials) never appears on the worker's command line: it is written into
// a second pipe that the worker reads from the descriptor named by "--options-fd". The launcher
// sends START, polls STATUS until READY, prints its line, writes "R" and leaves the worker running.
// Any failure closes the confirmation pipe and sends CANCEL; the worker is never killed.
//
// Worker: waits up to 10 s for START, and an InputReader it keeps reads the confirmation byte;
// end of stream or any byte but "R" starts a normal stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/control.hpp"
#include "app/input_reader.hpp"
#include "core/config/fuse_config.hpp"

namespace qoz::app {

struct LaunchRequest {
  std::filesystem::path executable;     // normally /proc/self/exe
  std::vector<std::string> arguments;   // this process's arguments without the program name
  const fs::FuseConfig* config = nullptr;
  std::string mountpoint;               // "Z:"
  std::filesystem::path runtime_dir;    // where the control socket lives
};

// Arguments for the worker: every argument in order with each -o value taken out (returned
// separately), then "--options-fd <fd>" when there was one, then "--background-worker".
struct WorkerArguments {
  std::vector<std::string> argv;
  std::optional<std::string> options;
};
WorkerArguments worker_arguments(const std::vector<std::string>& arguments, int options_fd);

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so that no file the program
// opens lands there: its own output then goes where a closed handle's would (nowhere) instead of
// into a descriptor it uses (a signal descriptor, a socket, the mount's device, a file meant for
// a worker), a closed input reads as its end, and a worker's handles can be set up from any
// source. Called first in every form of the program, before it opens anything.
std::expected<void, AppError> keep_standard_descriptors_open();

// The whole launch; on success returns the line printed to stdout. Descriptors 0 to 2 must be
// open (keep_standard_descriptors_open).
std::expected<std::string, AppError> launch_background(const LaunchRequest& request);

// Polls the worker until it is ready, has exited, or the start limit passed.
std::expected<void, AppError> wait_background_start(const std::filesystem::path& socket, pid_t pid,
                                                    const fs::FuseConfig& config);

// Worker side.
//
// Reads the launcher's confirmation byte on `input_fd` in a reader the caller keeps for as long as
// the mount runs: "R" confirms the start; end of stream, a read failure or any other byte logs why
// and requests a normal stop through the handle. A reader still waiting when it is dropped ends
// without a stop request.
std::expected<std::unique_ptr<InputReader>, AppError> spawn_startup_confirmation(const LifecycleHandle& handle,
                                                                                 int input_fd = 0);
std::expected<void, AppError> wait_for_start_command(const LifecycleHandle& handle,
                                                     std::chrono::milliseconds limit);
// Reads the -o text handed over by the launcher and closes the descriptor.
std::expected<std::string, AppError> read_options_fd(int fd);

}  // namespace qoz::app
