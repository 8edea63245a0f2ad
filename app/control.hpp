// The control socket of a mount: one Unix stream socket per user and drive, in the user's
// runtime folder, mode 0600, peers checked to be the same user. A lock file beside it makes the
// first mount of a drive the only one. The thread "winfsp-control" accepts connections and serves
// the one-line protocol (START, STATUS, STOP, CANCEL) from the mount's LifecycleHandle.
//
// ControlChannel is owned by the mount's main thread; dropping it publishes FinishedFailed when
// no final state was published and joins the control thread. The control thread owns the
// listening socket and closes it when the server ends (at once when it breaks, after the grace
// of a normal end); the socket file, the lock and the exit record stay with the channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <sys/types.h>

#include "app/error.hpp"
#include "app/lifecycle.hpp"

namespace qoz::app {

struct ControlPaths {
  std::filesystem::path socket;
  std::filesystem::path lock;
};

// $XDG_RUNTIME_DIR when set, else a 0700 folder "qoz-fsp-<uid>" under the temporary folder that
// must be a real folder owned by this user and closed to others.
std::expected<std::filesystem::path, AppError> control_runtime_dir();
// The socket and lock paths of a drive ("z:" and "Z:" name the same).
std::expected<ControlPaths, AppError> control_paths(const std::filesystem::path& runtime_dir,
                                                    std::string_view drive);

class ControlChannel {
 public:
  ControlChannel(ControlChannel&&) = delete;
  ~ControlChannel();

  const LifecycleHandle& handle() const noexcept { return handle_; }
  // Publishes the final state (once) and joins the control thread; the control thread's failure
  // (its wait broke, or it ended abnormally: "控制通道线程异常退出") is the result.
  std::expected<void, AppError> finish(bool ok);
  // The code this process will exit with, recorded beside the socket when the channel goes (1
  // unless set).
  void set_exit_code(int code) noexcept;

 private:
  friend std::expected<std::unique_ptr<ControlChannel>, AppError> start_control_channel(
      const std::filesystem::path&, std::string_view, bool);
  ControlChannel(LifecycleHandle handle) : handle_(std::move(handle)) {}

  LifecycleHandle handle_;
  std::thread thread_;
  std::shared_ptr<std::expected<void, AppError>> thread_result_ =
      std::make_shared<std::expected<void, AppError>>();
  int exit_code_ = 1;
  int lock_fd_ = -1;
  std::filesystem::path socket_path_;  // set once the socket is bound
};

std::expected<std::unique_ptr<ControlChannel>, AppError> start_control_channel(
    const std::filesystem::path& runtime_dir, std::string_view drive, bool background_worker);

// The record of a mount process's exit code, beside its socket: "<pid> <code>". Written when the
// channel goes; read by every client of a STOP once the process has ended, and removed by the
// next mount of the drive.
std::filesystem::path exit_record_path(const std::filesystem::path& socket);
void write_exit_record(const std::filesystem::path& socket, pid_t pid, int code) noexcept;
std::optional<int> read_exit_record(const std::filesystem::path& socket, pid_t pid);

// One exchange: connect, check the server process when `expected_pid` is given, send the line,
// read the reply (at most 64 bytes), acknowledge with "A". For "STOP\n" it then waits until the
// server process has ended and fails with its exit code unless that is 0. The whole exchange is
// bounded by `limit` when given, however long. A full backlog is a busy channel (ErrorKind::busy).
std::expected<std::string, AppError> control_request(
    const std::filesystem::path& socket, std::optional<pid_t> expected_pid,
    std::string_view request, std::optional<std::chrono::milliseconds> limit);

}  // namespace qoz::app
