#include "app/launcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "app/log_setup.hpp"
#include "base/log.hpp"

extern char** environ;

namespace qoz::app {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit code: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("status: {}", status);
}

// The worker's state without waiting: its exit status once it has ended.
std::expected<std::optional<int>, AppError> try_wait(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  // Already reaped by an earlier look: it has ended.
  if (r < 0 && errno == ECHILD) return std::optional<int>{0};
  if (r < 0) return std::unexpected(AppError::from_errno(errno));
  if (r == 0) return std::optional<int>{};
  return std::optional<int>{status};
}

// The worker's exit status when it ends within the limit; nothing when it is still running.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto ended = try_wait(pid);
    if (!ended) return std::nullopt;
    if (*ended) return **ended;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void cancel_background_start(Fd& confirm, pid_t pid, const std::filesystem::path& socket) {
  confirm.reset();
  auto exited = try_wait(pid);
  std::optional<AppError> error;
  if (!exited) {
    error = exited.error();
  } else if (!*exited) {
    auto reply = control_request(socket, pid, "CANCEL\n", std::chrono::seconds(3));
    if (!reply) error = reply.error();
  }
  if (error) {
    if (std::fprintf(stderr, "警告：后台取消请求失败：%s；已关闭启动确认管道，子进程将正常收尾\n",
                     error->text.c_str()) < 0 ||
        std::fflush(stderr) != 0) {
      QLOG(warn, "qoz_fsp::windows::background", "无法输出后台取消告警", base::log::kv("error", error->text),
           base::log::kv("output_error", AppError::from_errno(errno).text));
    }
  }
  // The worker ends by itself now (its confirmation is gone); the launcher waits a little for it,
  // so that a worker still starting does not take the drive after the launcher has answered (an
  // unmount of the mount that holds the drive would then find the exit record of this worker).
  (void)wait_exit(pid, std::chrono::seconds(5));
}

}  // namespace

std::expected<void, AppError> keep_standard_descriptors_open() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower ones are open, so the lowest free descriptor is this one.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return std::unexpected(AppError::from_errno(errno));
    if (opened != fd) {
      const int error = ::dup2(opened, fd) < 0 ? errno : 0;
      ::close(opened);
      if (error != 0) return std::unexpected(AppError::from_errno(error));
    }
  }
  return {};
}

WorkerArguments worker_arguments(const std::vector<std::string>& arguments, int options_fd) {
  WorkerArguments out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if ((a == "-o" || a == "--options") && i + 1 < arguments.size()) {
      out.options = arguments[++i];
    } else if (a.starts_with("--options=")) {
      out.options = a.substr(10);
    } else if (a.starts_with("-o") && a.size() > 2) {
      out.options = a.substr(2);
    } else {
      out.argv.push_back(a);
    }
  }
  if (out.options) {
    out.argv.push_back("--options-fd");
    out.argv.push_back(std::to_string(options_fd));
  }
  out.argv.push_back("--background-worker");
  return out;
}

std::expected<void, AppError> wait_background_start(const std::filesystem::path& socket, pid_t pid,
                                                    const fs::FuseConfig& config) {
  auto start = Clock::now();
  std::optional<Clock::duration> limit;
  if (config.mount_startup_timeout_sec) {
    limit = std::chrono::seconds(config.mount_startup_timeout_sec->seconds) +
            std::chrono::nanoseconds(config.mount_startup_timeout_sec->nanos);
  }
  auto failed = [&](int status) {
    return std::unexpected(AppError::make(
        ErrorKind::other, fmt::format("后台挂载失败（{}），请查看 {}", exit_status_text(status),
                                      (config.log_dir / "startup.log").string())));
  };
  bool started = false;
  for (;;) {
    auto exited = try_wait(pid);
    if (!exited) return std::unexpected(exited.error());
    if (*exited) return failed(**exited);
    if (limit && Clock::now() - start >= *limit) {
      return std::unexpected(AppError::make(ErrorKind::timed_out, "挂载启动超时"));
    }
    auto reply = control_request(socket, pid, started ? "STATUS\n" : "START\n", std::chrono::seconds(3));
    if (!reply) {
      // No channel yet (or no longer: the next look at the process tells), or every connection
      // slot taken: ask again. Any other error ends the wait.
      const AppError& error = reply.error();
      if (error.kind != ErrorKind::not_found && error.kind != ErrorKind::busy) {
        // The channel closed under the request: a worker whose start failed, or whose channel
        // broke (no thread for the connection), closes it while it ends. What the user needs then
        // is the exit and where the reason was written, not the cut-off exchange; a worker that
        // does not end soon gets the exchange's error.
        const bool closed = error.kind == ErrorKind::unexpected_eof ||
                            (error.kind == ErrorKind::os && (error.os_code == EPIPE || error.os_code == ECONNRESET));
        if (closed) {
          if (auto status = wait_exit(pid, std::chrono::seconds(5))) return failed(*status);
        }
        return std::unexpected(error);
      }
    } else if (*reply == "STARTED\n") {
      started = true;
    } else if (*reply == "READY\n") {
      return {};
    } else if (*reply != "STARTING\n") {
      // "FAILED" is a worker whose mount has ended in failure (its start failed: the reason is in
      // its startup.log), not one that was cancelled: it ends at once, and its exit status and
      // where the reason was written are what the user needs. Any other answer is a worker that
      // refuses or is stopping.
      if (*reply == "FAILED\n") {
        if (auto status = wait_exit(pid, std::chrono::seconds(5))) return failed(*status);
      }
      return std::unexpected(AppError::make(ErrorKind::other, "后台挂载已取消或正在卸载"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::expected<std::string, AppError> launch_background(const LaunchRequest& request) {
  const fs::FuseConfig& config = *request.config;
  if (auto levels = check_log_levels(config, platform::win::process_env); !levels) {
    return std::unexpected(levels.error());
  }
  if (auto dir = ensure_log_dir(config.log_dir); !dir) return std::unexpected(dir.error());
  auto paths = control_paths(request.runtime_dir, request.mountpoint);
  if (!paths) return std::unexpected(paths.error());

  Fd log;
  log.fd = ::open((config.log_dir / "startup.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log.fd < 0) return std::unexpected(AppError::from_errno(errno));
  Fd null;
  null.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null.fd < 0) return std::unexpected(AppError::from_errno(errno));
  int confirm_pipe[2];
  if (::pipe2(confirm_pipe, O_CLOEXEC) != 0) return std::unexpected(AppError::from_errno(errno));
  Fd confirm_read, confirm;
  confirm_read.fd = confirm_pipe[0];
  confirm.fd = confirm_pipe[1];
  int options_pipe[2];
  if (::pipe2(options_pipe, O_CLOEXEC) != 0) return std::unexpected(AppError::from_errno(errno));
  Fd options_read, options_write;
  options_read.fd = options_pipe[0];
  options_write.fd = options_pipe[1];

  // The worker sees the options pipe as descriptor 3; every other descriptor of ours is
  // close-on-exec, so only these four reach it.
  constexpr int kOptionsFd = 3;
  auto args = worker_arguments(request.arguments, kOptionsFd);
  // The -o text goes into the pipe before the worker exists, as far as the pipe holds it (all of
  // any usual text: a pipe holds 64 KiB), so that a launcher that dies right after the spawn
  // still hands the worker its whole options; the worker then stops for want of the start
  // confirmation instead of failing on settings cut short. The rest follows the spawn.
  std::string_view options_rest = args.options ? std::string_view(*args.options) : std::string_view();
  if (!options_rest.empty()) {
    const int flags = ::fcntl(options_write.fd, F_GETFL);
    if (flags >= 0 && ::fcntl(options_write.fd, F_SETFL, flags | O_NONBLOCK) == 0) {
      while (!options_rest.empty()) {
        ssize_t n = ::write(options_write.fd, options_rest.data(), options_rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // full: the rest goes after the spawn
        options_rest.remove_prefix(static_cast<std::size_t>(n));
      }
      (void)::fcntl(options_write.fd, F_SETFL, flags);
    }
  }
  std::vector<std::string> argv_text;
  argv_text.push_back(request.executable.string());
  argv_text.insert(argv_text.end(), args.argv.begin(), args.argv.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Descriptors 0 to 2 are open (keep_standard_descriptors_open), so none of the sources is one of
  // them and the dup2s below cannot overwrite a source before it is used.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, confirm_read.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, null.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log.fd, 2);
  if (args.options) posix_spawn_file_actions_adddup2(&actions, options_read.fd, kOptionsFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, request.executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(AppError::from_errno(rc));
  confirm_read.reset();
  options_read.reset();
  while (!options_rest.empty()) {
    ssize_t n = ::write(options_write.fd, options_rest.data(), options_rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the worker reads what arrived and fails its own start
    options_rest.remove_prefix(static_cast<std::size_t>(n));
  }
  options_write.reset();

  auto outcome = [&]() -> std::expected<std::string, AppError> {
    if (auto ready = wait_background_start(paths->socket, pid, config); !ready) {
      return std::unexpected(ready.error());
    }
    std::string line = fmt::format("已后台挂载 {}，进程 {}；日志目录：{}", request.mountpoint, pid,
                                   config.log_dir.string());
    if (std::fprintf(stdout, "%s\n", line.c_str()) < 0 || std::fflush(stdout) != 0) {
      return std::unexpected(AppError::from_errno(errno));
    }
    for (;;) {
      ssize_t n = ::write(confirm.fd, "R", 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(AppError::from_errno(errno));
      if (n == 0) return std::unexpected(AppError::make(ErrorKind::other, "write zero"));
      break;
    }
    confirm.reset();
    return line;
  }();
  if (!outcome) cancel_background_start(confirm, pid, paths->socket);
  return outcome;
}

std::expected<std::unique_ptr<InputReader>, AppError> spawn_startup_confirmation(const LifecycleHandle& handle,
                                                                                 int input_fd) {
  return InputReader::start(input_fd, [handle](const InputReader& reader) {
    if (!reader.wait_readable()) return;
    char byte = 0;
    ssize_t n;
    do {
      n = ::read(reader.fd(), &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1 && byte == 'R') return;
    std::string error = n < 0   ? AppError::from_errno(errno).text
                        : n == 0 ? std::string("unexpected end of stream")
                                 : std::string("后台启动确认无效");
    // The stop is asked for first; the thread then logs why, as it ends.
    handle.notify();
    QLOG(warn, "qoz_fsp::windows::control", "后台启动未获最终确认，开始正常停止",
         base::log::kv("error", error));
  }, "winfsp-startup-confirmation");
}

std::expected<void, AppError> wait_for_start_command(const LifecycleHandle& handle,
                                                     std::chrono::milliseconds limit) {
  auto event = handle.next_event(Clock::now() + limit);
  if (!event || *event || handle.stop_requested()) {
    return std::unexpected(AppError::make(ErrorKind::other, "后台启动未获确认或已取消"));
  }
  return {};
}

std::expected<std::string, AppError> read_options_fd(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(AppError::from_errno(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace qoz::app
