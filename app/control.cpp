#include "app/control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread_name.hpp"
#include "core/config/mount_source.hpp"
#include "platform/win/known_folders.hpp"

namespace qoz::app {
namespace {

constexpr const char* kTarget = "qoz_fsp::windows::control";
constexpr std::size_t kMaxConnections = 8;
constexpr std::size_t kMaxRequest = 16;
constexpr std::size_t kMaxReply = 64;
constexpr auto kIoDeadline = std::chrono::seconds(3);
constexpr auto kShutdownGrace = std::chrono::seconds(4);

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The time left for one poll, rounded up so that a poll never ends before the deadline; a wait
// longer than poll can take (about 24.8 days) is made of several polls.
int remaining_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left < 0) return 0;
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);
}

// Waits for `events` on fd; false when the deadline passed first.
std::expected<bool, AppError> wait_fd(int fd, short events,
                                      std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0 && (!deadline || Clock::now() >= *deadline)) return false;
    if (n < 0 && errno != EINTR) return std::unexpected(AppError::from_errno(errno));
  }
}

// Reads up to `max` bytes until a line feed. An empty result or one without the line feed at
// its end means the line was incomplete. Lines are text: bytes that are not UTF-8 fail the read.
std::expected<std::string, AppError> read_line(int fd, std::size_t max,
                                               std::optional<Clock::time_point> deadline,
                                               const char* timeout_text) {
  std::string line;
  while (line.size() < max && (line.empty() || line.back() != '\n')) {
    auto ready = wait_fd(fd, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(AppError::make(ErrorKind::timed_out, timeout_text));
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == ECONNRESET) break;  // the peer closed with our data unread
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(AppError::from_errno(errno));
    }
    if (n == 0) break;
    line.push_back(c);
  }
  if (!base::is_valid_utf8(line)) {
    return std::unexpected(AppError::make(ErrorKind::invalid_data, "stream did not contain valid UTF-8"));
  }
  return line;
}

std::expected<void, AppError> write_all(int fd, std::string_view data,
                                        std::optional<Clock::time_point> deadline,
                                        const char* timeout_text) {
  while (!data.empty()) {
    auto ready = wait_fd(fd, POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(AppError::make(ErrorKind::timed_out, timeout_text));
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(AppError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(AppError::make(ErrorKind::other, "write zero"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<ucred, AppError> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(AppError::from_errno(errno));
  }
  return cred;
}

std::expected<std::string, AppError> request_reply(const LifecycleHandle& handle,
                                                   std::string_view line) {
  if (line == "STATUS\n") return std::string(status_reply(handle.state()));
  if (line == "START\n") {
    switch (handle.acknowledge_start()) {
      case LifecycleHandle::StartResult::invalid: return std::string("INVALID\n");
      case LifecycleHandle::StartResult::started: return std::string("STARTED\n");
      case LifecycleHandle::StartResult::post_failed:
        return std::unexpected(AppError::make(ErrorKind::other, "启动通知失败"));
    }
  }
  if (line == "STOP\n") {
    handle.notify();
    std::uint64_t seen = handle.version();
    LifecycleState state = handle.state();
    while (!is_final(state)) std::tie(state, seen) = handle.wait_change(seen, std::nullopt);
    return std::string(status_reply(state));
  }
  if (line == "CANCEL\n") {
    handle.notify();
    return std::string("CANCELLED\n");
  }
  return std::string("INVALID\n");
}

// One connection: request line, reply, acknowledgement byte. Failures end only the connection.
void serve_connection(int fd, const LifecycleHandle& handle) {
  auto run = [&]() -> std::expected<void, AppError> {
    auto line = read_line(fd, kMaxRequest, Clock::now() + kIoDeadline, "控制请求超时");
    if (!line) return std::unexpected(line.error());
    if (line->empty() || line->back() != '\n') {
      return std::unexpected(AppError::make(ErrorKind::invalid_data, "控制请求不完整"));
    }
    auto reply = request_reply(handle, *line);
    if (!reply) return std::unexpected(reply.error());
    auto written = write_all(fd, *reply, Clock::now() + kIoDeadline, "控制应答超时");
    if (!written) return written;
    char ack = 0;
    auto ready = wait_fd(fd, POLLIN, Clock::now() + kIoDeadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(AppError::make(ErrorKind::timed_out, "控制应答确认超时"));
    ssize_t n = ::recv(fd, &ack, 1, 0);
    if (n < 0) return std::unexpected(AppError::from_errno(errno));
    if (n == 0) return std::unexpected(AppError::make(ErrorKind::unexpected_eof, "unexpected end of stream"));
    if (ack != 'A') return std::unexpected(AppError::make(ErrorKind::invalid_data, "控制确认无效"));
    return {};
  };
  if (auto result = run(); !result) {
    QLOG(debug, kTarget, "控制请求未完成", base::log::kv("error", result.error().text));
  }
}

struct Connection {
  int fd;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// accept4 errors that concern one connection or none (it went away before we took it, a signal,
// a wake-up with nothing queued); any other error (no descriptor left, no memory) would repeat
// at once and is the end of the server.
bool transient_accept_error(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
         error == EPROTO;
}

// The accept loop of the control thread; ends when the state is final, or with the error that
// broke it (the mount is then asked to stop normally). It owns the listening socket and closes it
// when it ends, so that later clients are refused at once instead of waiting in the backlog for
// an accept that never comes. A broken server does not wait for the running exchanges: they are
// cut off at once.
std::expected<void, AppError> control_server(Fd listen, LifecycleHandle handle) {
  std::optional<AppError> failure;
  std::list<Connection> connections;
  std::mutex done_mutex;
  std::condition_variable done_cv;
  // The server cannot go on (its wait failed, or no thread could be started for a connection):
  // it stops listening, ends with the error, which finish reports (the mount's final error line,
  // on standard error or in a worker's startup.log), and the mount stops normally. The socket is
  // closed before the stop is asked for, so an unmount that sees the stop is refused rather than
  // queued (clients already queued are reset).
  auto end_with = [&](AppError error) {
    failure = std::move(error);
    listen.reset();
    handle.notify();
  };
  auto reap = [&] {
    for (auto it = connections.begin(); it != connections.end();) {
      if (*it->done) {
        it->thread.join();
        ::close(it->fd);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  };
  for (;;) {
    reap();
    if (is_final(handle.state())) break;
    pollfd fds[2] = {{handle.wake_fd(), POLLIN, 0}, {listen.fd, POLLIN, 0}};
    // While eight connections are served the listening socket is not polled: one client waits
    // in its backlog, which holds one, and is served when a slot frees; the next finds the
    // channel busy. A finished connection writes the wake fd so the loop looks again.
    nfds_t count = connections.size() < kMaxConnections ? 2 : 1;
    int n = ::poll(fds, count, -1);
    if (n < 0 && errno != EINTR) {
      end_with(AppError::from_errno(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t value;
      [[maybe_unused]] auto r = ::read(handle.wake_fd(), &value, sizeof value);
    }
    if (count == 2 && (fds[1].revents & POLLIN)) {
      int fd = ::accept4(listen.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int error = errno;
        if (transient_accept_error(error)) continue;
        end_with(AppError::from_errno(error));
        break;
      }
      // Only the owner's connections are served, as a pipe open only to its owner would admit;
      // another user's is closed unanswered.
      auto cred = peer_credentials(fd);
      if (!cred || cred->uid != ::getuid()) {
        ::close(fd);
        continue;
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      int wake = handle.wake_fd();
      auto serve = [fd, handle, done, wake, &done_cv, &done_mutex] {
        (void)base::set_current_thread_name("winfsp-control");
        try {
          serve_connection(fd, handle);
        } catch (const std::exception& e) {
          QLOG(error, kTarget, "控制请求线程异常，开始正常卸载", base::log::kv("error", e.what()));
          handle.notify();
        } catch (...) {
          QLOG(error, kTarget, "控制请求线程异常，开始正常卸载", base::log::kv("error", "unknown"));
          handle.notify();
        }
        {
          std::lock_guard lock(done_mutex);
          *done = true;
        }
        done_cv.notify_all();
        std::uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(wake, &one, sizeof one);
      };
      try {
        connections.push_back(Connection{fd, std::thread(std::move(serve)), done});
      } catch (const std::exception& e) {
        // No thread for the request: the server ends with the error and the mount stops
        // normally (its exit code then reports the failure).
        ::close(fd);
        const auto* system = dynamic_cast<const std::system_error*>(&e);
        end_with(system != nullptr ? AppError::from_errno(system->code().value())
                                   : AppError::make(ErrorKind::other, e.what()));
        break;
      }
    }
  }
  if (failure) {
    for (auto& c : connections)
      if (!*c.done) ::shutdown(c.fd, SHUT_RDWR);
  } else {
    // Shutdown: give running exchanges (a STOP waiting for the final state, for example) a short
    // grace to write their reply, then cut the rest off.
    std::unique_lock lock(done_mutex);
    bool all = done_cv.wait_for(lock, kShutdownGrace, [&] {
      for (auto& c : connections)
        if (!*c.done) return false;
      return true;
    });
    if (!all) {
      QLOG(warn, kTarget, "关闭超时的控制请求，文件系统资源已完成收尾");
      for (auto& c : connections)
        if (!*c.done) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  // The normal end: the socket was kept through the grace (nothing is accepted any more) and
  // closes now; a broken server closed it already.
  listen.reset();
  for (auto& c : connections) {
    c.thread.join();
    ::close(c.fd);
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace

std::expected<std::filesystem::path, AppError> control_runtime_dir() {
  if (auto xdg = platform::win::process_env("XDG_RUNTIME_DIR"); xdg && !xdg->empty()) {
    return std::filesystem::path(*xdg);
  }
  auto dir = platform::win::system_temp_dir() / fmt::format("qoz-fsp-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(AppError::from_errno(errno));
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(AppError::from_errno(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(AppError::make(
        ErrorKind::invalid_data,
        fmt::format("控制通道目录 {} 不属于当前用户或对其他用户开放", dir.string())));
  }
  return dir;
}

std::expected<ControlPaths, AppError> control_paths(const std::filesystem::path& runtime_dir,
                                                    std::string_view drive) {
  auto normal = fs::normalize_drive_letter(drive);
  if (!normal) return std::unexpected(AppError::make(ErrorKind::invalid_input, normal.error()));
  char letter = normal->front();
  return ControlPaths{runtime_dir / fmt::format("qoz-fsp-{}.sock", letter),
                      runtime_dir / fmt::format("qoz-fsp-{}.lock", letter)};
}

std::expected<std::unique_ptr<ControlChannel>, AppError> start_control_channel(
    const std::filesystem::path& runtime_dir, std::string_view drive, bool background_worker) {
  auto paths = control_paths(runtime_dir, drive);
  if (!paths) return std::unexpected(paths.error());
  Fd lock(::open(paths->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return std::unexpected(AppError::from_errno(errno));
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    // Another mount of this drive holds the channel: access is denied, as for any channel name
    // that is taken.
    return std::unexpected(AppError::from_errno(errno == EWOULDBLOCK ? EACCES : errno));
  }
  // We hold the lock: a socket file and an exit record left there belong to a mount that has
  // ended (a record kept would answer for a later process that happens to get the same pid).
  ::unlink(paths->socket.c_str());
  ::unlink(exit_record_path(paths->socket).c_str());
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) return std::unexpected(AppError::from_errno(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (paths->socket.native().size() >= sizeof addr.sun_path) {
    return std::unexpected(AppError::make(ErrorKind::invalid_input, "控制通道路径过长"));
  }
  std::strcpy(addr.sun_path, paths->socket.c_str());
  mode_t old = ::umask(0177);
  int bound = ::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  ::umask(old);
  if (bound != 0) return std::unexpected(AppError::from_errno(bind_errno));
  if (::chmod(paths->socket.c_str(), 0600) != 0 || ::listen(sock.fd, 0) != 0) {
    int e = errno;
    ::unlink(paths->socket.c_str());
    return std::unexpected(AppError::from_errno(e));
  }
  std::unique_ptr<ControlChannel> channel(
      new ControlChannel(LifecycleHandle::create(background_worker)));
  channel->lock_fd_ = std::exchange(lock.fd, -1);
  channel->socket_path_ = paths->socket;
  try {
    // The listening socket goes to the control thread, which closes it when the server ends (or
    // with the thread's callable when the thread cannot start).
    channel->thread_ = std::thread([listen = std::move(sock), handle = channel->handle_,
                                    result = channel->thread_result_]() mutable {
      (void)base::set_current_thread_name("winfsp-control");
      std::expected<void, AppError> outcome;
      try {
        outcome = control_server(std::move(listen), handle);
      } catch (...) {
        outcome = std::unexpected(AppError::make(ErrorKind::other, "控制通道线程异常退出"));
        handle.notify();
      }
      *result = std::move(outcome);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(AppError::from_errno(e.code().value()));
  }
  return channel;
}

std::expected<void, AppError> ControlChannel::finish(bool ok) {
  handle_.finish(ok);
  if (thread_.joinable()) thread_.join();
  // The server's own failure (reported once).
  if (*thread_result_) return {};
  AppError error = thread_result_->error();
  thread_result_->emplace();
  return std::unexpected(std::move(error));
}

void ControlChannel::set_exit_code(int code) noexcept { exit_code_ = code; }

ControlChannel::~ControlChannel() {
  handle_.close_receiver();
  if (auto finished = finish(false); !finished) {
    QLOG(error, kTarget, "控制通道收尾失败", base::log::kv("error", finished.error().text));
  }
  if (!socket_path_.empty()) {
    ::unlink(socket_path_.c_str());
    // For an unmount client that waits for this process to end (it is not our parent and cannot
    // read the exit code itself).
    write_exit_record(socket_path_, ::getpid(), exit_code_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::filesystem::path exit_record_path(const std::filesystem::path& socket) {
  auto path = socket;
  path += ".exit";
  return path;
}

void write_exit_record(const std::filesystem::path& socket, pid_t pid, int code) noexcept {
  const auto path = exit_record_path(socket);
  const std::string text = fmt::format("{} {}\n", pid, code);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

std::optional<int> read_exit_record(const std::filesystem::path& socket, pid_t pid) {
  const auto path = exit_record_path(socket);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buf[64] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  long long who = 0;
  int code = 0;
  // The record stays for every client that waits for the same process; the next mount of the
  // drive removes it.
  if (n <= 0 || std::sscanf(buf, "%lld %d", &who, &code) != 2 || who != pid) return std::nullopt;
  return code;
}

std::expected<std::string, AppError> control_request(
    const std::filesystem::path& socket, std::optional<pid_t> expected_pid,
    std::string_view request, std::optional<std::chrono::milliseconds> limit) {
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  const AppError timeout = AppError::make(
      ErrorKind::timed_out, "等待挂载进程超时；未强制终止进程，请查看日志并重试正常卸载");
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.fd < 0) return std::unexpected(AppError::from_errno(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.native().size() >= sizeof addr.sun_path) {
    return std::unexpected(AppError::make(ErrorKind::invalid_input, "控制通道路径过长"));
  }
  std::strcpy(addr.sun_path, socket.c_str());
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // EAGAIN: the server's backlog is full and nothing is under way; the channel is busy (the
    // start wait tries again, like a missing one).
    if (errno != EINPROGRESS) return std::unexpected(AppError::from_errno(errno));
    auto ready = wait_fd(fd.fd, POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timeout);
  }
  auto cred = peer_credentials(fd.fd);
  if (!cred) return std::unexpected(cred.error());
  // Another user's channel is refused as a pipe open only to its owner refuses this client: with
  // the system's access-denied error.
  if (cred->uid != ::getuid()) return std::unexpected(AppError::from_errno(EACCES));
  if (expected_pid && cred->pid != *expected_pid) {
    return std::unexpected(AppError::make(ErrorKind::already_exists, "该盘符的控制通道属于其他进程"));
  }
  Fd process;
  if (request == "STOP\n") {
    process.fd = static_cast<int>(::syscall(SYS_pidfd_open, cred->pid, 0));
    if (process.fd < 0) return std::unexpected(AppError::from_errno(errno));
  }
  auto written = write_all(fd.fd, request, deadline, "");
  if (!written) {
    return std::unexpected(written.error().kind == ErrorKind::timed_out ? timeout : written.error());
  }
  auto reply = read_line(fd.fd, kMaxReply, deadline, "");
  if (!reply) {
    return std::unexpected(reply.error().kind == ErrorKind::timed_out ? timeout : reply.error());
  }
  if (reply->empty() || reply->back() != '\n') {
    return std::unexpected(AppError::make(ErrorKind::unexpected_eof, "后台进程未返回完整结果"));
  }
  (void)write_all(fd.fd, "A", deadline, "");
  fd.reset();
  if (process.fd >= 0) {
    // The mount process is not our child, so its exit code is not ours to read; its final state
    // came with the reply. Wait until it has gone.
    auto ended = wait_fd(process.fd, POLLIN, deadline);
    if (!ended) return std::unexpected(ended.error());
    if (!*ended) return std::unexpected(timeout);
    // Its exit code, from the record it left; none (it was killed, for example) is no success.
    auto code = read_exit_record(socket, cred->pid);
    if (!code || *code != 0) {
      return std::unexpected(AppError::make(
          ErrorKind::other,
          fmt::format("后台进程退出码为 {}，请检查挂载日志", code ? std::to_string(*code) : std::string("未知"))));
    }
  }
  return *reply;
}

}  // namespace qoz::app
