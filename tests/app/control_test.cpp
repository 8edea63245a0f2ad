#include "app/control.hpp"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "tests/support/threads.hpp"

namespace qoz::app {
namespace {

using namespace std::chrono_literals;

class ControlTest : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/qoz-app-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path socket(std::string_view drive = "Z:") {
    return control_paths(dir_, drive)->socket;
  }
  std::expected<std::string, AppError> ask(std::string_view line) {
    return control_request(socket(), std::nullopt, line, 5s);
  }
  // A bare server socket at the drive's address with the given backlog, for exchanges with a
  // server that is not ours (one that answers late, one whose backlog is full).
  int listen_raw(int backlog) {
    std::filesystem::create_directories(socket().parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket().c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // A raw client, for exchanges the real client cannot make (STOP to our own process, bad
  // framing).
  int connect_raw() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  // A whole exchange over a blocking connection, which waits while the backlog (one connection)
  // is full: once it is answered, every client that connected before it has been taken from the
  // backlog, and the next client finds the channel free.
  void settle() { EXPECT_FALSE(status_blocking().empty()); }
  // The answer to STATUS over such a blocking connection ("" when none came).
  std::string status_blocking() {
    int fd = connect_raw();
    std::string answer;
    if (::send(fd, "STATUS\n", 7, 0) == 7) answer = read_all(fd);
    ::send(fd, "A", 1, MSG_NOSIGNAL);
    ::close(fd);
    return answer;
  }
  static std::string read_all(int fd) {
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.back() == '\n') break;
    }
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(ControlTest, WorkerLifecycleAsSeenThroughStatus) {
  auto channel = start_control_channel(dir_, "z:", /*background_worker=*/true);
  ASSERT_TRUE(channel) << channel.error().text;
  const auto& handle = (*channel)->handle();
  struct stat st{};
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(ask("STATUS\n").value(), "STARTING\n");
  EXPECT_EQ(ask("START\n").value(), "STARTED\n");
  EXPECT_EQ(ask("START\n").value(), "STARTED\n");
  // Only the first START posts the start event.
  EXPECT_EQ(handle.next_event(std::chrono::steady_clock::now()), std::optional<bool>(false));
  EXPECT_EQ(handle.next_event(std::chrono::steady_clock::now()), std::nullopt);

  handle.mark_ready();
  EXPECT_EQ(ask("STATUS\n").value(), "READY\n");
  EXPECT_EQ(ask("CANCEL\n").value(), "CANCELLED\n");
  EXPECT_TRUE(handle.stop_requested());
  EXPECT_EQ(ask("STATUS\n").value(), "STOPPING\n");
  EXPECT_EQ(ask("START\n").value(), "INVALID\n");
  handle.mark_ready();  // a stop keeps Stopping
  EXPECT_EQ(ask("STATUS\n").value(), "STOPPING\n");
  ASSERT_TRUE((*channel)->finish(true));
  // The server has ended: a client is refused at once, not queued until its time-out.
  auto ended = ask("STATUS\n");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, ErrorKind::not_found) << ended.error().text;
  channel->reset();
  EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(ControlTest, BadLinesAreAnsweredInvalidOrDropped) {
  auto channel = start_control_channel(dir_, "Z:", false);
  ASSERT_TRUE(channel);
  for (std::string_view line : {"status\n", "STOP\r\n", " STATUS\n", "STATUSX\n", "\n"}) {
    EXPECT_EQ(ask(line).value(), "INVALID\n") << line;
  }
  // A line that is not text fails the read: no reply, and the exchange ends with the DEBUG line.
  {
    base::log::LogCapture capture("debug");
    auto not_text = ask("\xff\n");
    ASSERT_FALSE(not_text);
    EXPECT_EQ(not_text.error().text, "后台进程未返回完整结果");
    EXPECT_EQ(capture.count("控制请求未完成"), 1u);
  }
  // Sixteen bytes without a line feed: no reply at all.
  auto reply = ask("STATUSSTATUSSTATUS\n");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, "后台进程未返回完整结果");
  // A request cut off by the client closing.
  int fd = connect_raw();
  ASSERT_EQ(::send(fd, "STOP", 4, 0), 4);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_all(fd), "");
  ::close(fd);
  EXPECT_FALSE((*channel)->handle().stop_requested());
  EXPECT_EQ(ask("STATUS\n").value(), "STARTING\n");
}

TEST_F(ControlTest, StopWaitsForTheFinalState) {
  for (bool drop_without_finish : {false, true}) {
    auto channel = start_control_channel(dir_, "Z:", false);
    ASSERT_TRUE(channel);
    int fd = connect_raw();
    ASSERT_EQ(::send(fd, "STOP\n", 5, 0), 5);
    // The stop reaches the main thread's queue before any reply is written.
    EXPECT_EQ((*channel)->handle().next_event(std::nullopt), std::optional<bool>(true));
    EXPECT_EQ(ask("STATUS\n").value(), "STOPPING\n");
    // Finishing joins the control thread, which lets the STOP exchange complete first.
    std::thread main_thread([&] {
      if (drop_without_finish) {
        channel->reset();
      } else {
        EXPECT_TRUE((*channel)->finish(true));
      }
    });
    EXPECT_EQ(read_all(fd), drop_without_finish ? "FAILED\n" : "OK\n");
    ::send(fd, "A", 1, MSG_NOSIGNAL);
    main_thread.join();
    ::close(fd);
  }
}

TEST_F(ControlTest, OneMountPerDriveAndUser) {
  auto first = start_control_channel(dir_, "Z:", false);
  ASSERT_TRUE(first);
  // The channel of the drive is taken: access denied, as for any taken channel.
  auto second = start_control_channel(dir_, "z:", false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().os_code, EACCES);
  EXPECT_EQ(second.error().text, "Permission denied (os error 13)");
  EXPECT_EQ(ask("STATUS\n").value(), "STARTING\n");
  EXPECT_TRUE(start_control_channel(dir_, "Y:", false));
  first->reset();
  // The lock is free again; the old socket file does not stand in the way.
  auto third = start_control_channel(dir_, "Z:", false);
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(ask("STATUS\n").value(), "STARTING\n");
}

TEST_F(ControlTest, ClientChecksTheServerAndReportsMissingMounts) {
  auto missing = ask("STATUS\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  auto bad_drive = control_paths(dir_, "Z:\\");
  ASSERT_FALSE(bad_drive);
  EXPECT_EQ(bad_drive.error().text, "挂载点必须是盘符，例如 Z:");

  auto channel = start_control_channel(dir_, "Z:", false);
  ASSERT_TRUE(channel);
  auto other = control_request(socket(), ::getpid() + 1, "STATUS\n", 5s);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "该盘符的控制通道属于其他进程");
  settle();  // the refused client left without an exchange, maybe still in the backlog
  EXPECT_EQ(control_request(socket(), ::getpid(), "STATUS\n", 5s).value(), "STARTING\n");
  // STOP to our own process cannot see it end: the deadline bounds the wait.
  auto stop = control_request(socket(), std::nullopt, "STOP\n", 200ms);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().kind, ErrorKind::timed_out);
}

// Another user reaches a mount's control socket neither through its mode (0600) nor, where the
// mode would let the connection through, through the server: a STOP of another user is closed
// unanswered and the mount goes on. `unmount` as another user answers with the system's
// access-denied error in both cases; with the mode opened that is the client's own check of the
// server, since the server would only have closed the connection.
TEST_F(ControlTest, AnotherUsersConnectionIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root (the suite runs as root in CI)";
  constexpr uid_t kOther = 65534;
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);  // the other user may reach the socket by its path
  auto channel = start_control_channel(dir_, "Z:", false);
  ASSERT_TRUE(channel) << channel.error().text;
  const auto& handle = (*channel)->handle();

  // Everything the children need is made before they are forked: after the fork they only make
  // system calls.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket().c_str());
  const std::string out = (dir_ / "out").string();
  const std::string err = (dir_ / "err").string();
  const std::string program = QOZ_APP_STAND_IN;
  const std::string runtime = "XDG_RUNTIME_DIR=" + dir_.string();
  const char* argv[] = {program.c_str(), "unmount", "--mount", "Z:", "--timeout-seconds", "10", nullptr};
  const char* envp[] = {runtime.c_str(), "PATH=/usr/bin:/bin", nullptr};
  // Runs `body` in a child as the other user; its exit code, or -1.
  auto as_other_user = [&](auto body) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(99);
      ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  // 0: connected, sent STOP, and the connection ended without a byte of reply; 10: the connect was
  // refused for want of permission; 12: a reply came; else the step that failed.
  auto raw_stop = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return errno == EACCES ? 10 : 11;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, "STOP\n", 5, MSG_NOSIGNAL);
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n > 0) return 12;
    return n == 0 || errno == ECONNRESET ? 0 : 13;
  };
  // The program's output goes to files opened here, as root.
  int out_fd = -1, err_fd = -1;
  auto unmount = [&] {
    if (::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) return 98;
    ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    return 97;
  };
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  struct Case {
    mode_t mode;
    int raw;  // what raw_stop reports
  } cases[] = {{0600, 10}, {0666, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("socket mode {:o}", c.mode));
    ASSERT_EQ(::chmod(socket().c_str(), c.mode), 0);
    EXPECT_EQ(as_other_user(raw_stop), c.raw);
    out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd, 0);
    ASSERT_GE(err_fd, 0);
    EXPECT_EQ(as_other_user(unmount), 1);
    ::close(out_fd);
    ::close(err_fd);
    EXPECT_EQ(slurp(out), "");
    EXPECT_EQ(slurp(err), "错误：Permission denied (os error 13)\n");
    EXPECT_FALSE(handle.stop_requested());
    // Blocking: the server may not have taken the other user's last connection from its backlog yet.
    EXPECT_EQ(status_blocking(), "STARTING\n");
  }
}

// The exit record a mount leaves answers every client that waits for that process; the next mount
// of the drive removes it, so it never answers for a later process that gets the same pid.
TEST_F(ControlTest, ExitRecordAnswersEveryClientUntilTheNextMount) {
  const pid_t ended = 4242;
  write_exit_record(socket(), ended, 0);
  EXPECT_EQ(read_exit_record(socket(), ended), std::optional<int>(0));
  EXPECT_EQ(read_exit_record(socket(), ended), std::optional<int>(0));  // a second unmount
  EXPECT_EQ(read_exit_record(socket(), ended + 1), std::nullopt);
  auto channel = start_control_channel(dir_, "Z:", false);
  ASSERT_TRUE(channel);
  EXPECT_EQ(read_exit_record(socket(), ended), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(exit_record_path(socket())));
}

// A limit longer than one poll can wait (2^31 ms and more) is still the whole limit: the exchange
// is not cut short by a wait that wrapped around.
TEST_F(ControlTest, LimitsBeyondOnePollAreKept) {
  int server = listen_raw(1);
  ASSERT_GE(server, 0);
  // 2^32 ms wrapped to a wait of 0; 2^32 + 700 ms to one of 0.7 s.
  for (auto limit : {std::chrono::milliseconds(1LL << 32), std::chrono::milliseconds((1LL << 32) + 700)}) {
    // A server that takes its time to answer.
    std::thread slow([server] {
      int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      char request[16];
      (void)::recv(fd, request, sizeof request, 0);
      std::this_thread::sleep_for(1s);
      (void)::send(fd, "READY\n", 6, MSG_NOSIGNAL);
      (void)::recv(fd, request, 1, 0);  // the acknowledgement
      ::close(fd);
    });
    auto reply = control_request(socket(), std::nullopt, "STATUS\n", limit);
    slow.join();
    ASSERT_TRUE(reply) << limit.count() << ": " << reply.error().text;
    EXPECT_EQ(*reply, "READY\n");
  }
  ::close(server);
}

// Eight connections are served at a time; one more client waits and is served when a slot frees,
// and the next finds the channel busy at once.
TEST_F(ControlTest, NinthClientWaitsAndTenthIsBusy) {
  // Eight clients that have their reply and hold their connection by not acknowledging it yet
  // (until the acknowledgement's deadline at most); the ninth waits in the backlog and is served
  // once one of them acknowledges, or at the latest when one times out.
  {
    auto channel = start_control_channel(dir_, "Z:", false);
    ASSERT_TRUE(channel);
    std::vector<int> served;
    for (int i = 0; i < 8; ++i) {
      int fd = connect_raw();
      ASSERT_EQ(::send(fd, "STATUS\n", 7, 0), 7);
      EXPECT_EQ(read_all(fd), "STARTING\n");
      served.push_back(fd);
    }
    int ninth = connect_raw();
    ASSERT_EQ(::send(ninth, "STATUS\n", 7, 0), 7);
    ASSERT_EQ(::send(served.front(), "A", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(read_all(ninth), "STARTING\n");
    for (int fd : served) ::close(fd);
    ::close(ninth);
  }
  // Eight STOP exchanges, which hold their slots until the mount's state is final, however long
  // that takes. A blocking connect waits while the backlog is full, so once the ninth has
  // connected the eighth has been taken from it: the ninth fills the backlog and the tenth is
  // refused.
  auto channel = start_control_channel(dir_, "Z:", false);
  ASSERT_TRUE(channel);
  std::vector<int> stopping;
  for (int i = 0; i < 8; ++i) {
    int fd = connect_raw();
    ASSERT_EQ(::send(fd, "STOP\n", 5, 0), 5);
    stopping.push_back(fd);
  }
  int ninth = connect_raw();
  auto tenth = ask("STATUS\n");
  ASSERT_FALSE(tenth);
  EXPECT_EQ(tenth.error().kind, ErrorKind::busy) << tenth.error().text;
  std::thread main_thread([&] { EXPECT_TRUE((*channel)->finish(true)); });
  for (int fd : stopping) {
    EXPECT_EQ(read_all(fd), "OK\n");
    ::send(fd, "A", 1, MSG_NOSIGNAL);
  }
  main_thread.join();
  for (int fd : stopping) ::close(fd);
  ::close(ninth);
}

// A server whose backlog is full refuses new connections at once: the client reports a busy
// channel, never a channel of another user.
TEST_F(ControlTest, FullBacklogIsABusyChannel) {
  int server = listen_raw(0);
  ASSERT_GE(server, 0);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  auto busy = ask("STATUS\n");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, ErrorKind::busy) << busy.error().text;
  for (int fd : queued) ::close(fd);
  ::close(server);
}

// A server broken by a resource the process runs out of, in a process of its own: the test
// program started afresh for the one test (gtest's threadsafe death-test style), not a fork of
// this process, whose other threads may hold locks the child would then wait for forever. The
// child connects a client, expects the server to end with the error and ask for a stop, and
// `finish` to report that error; it exits 0, or 1 after writing the step that failed to stderr.
class BrokenControlServerTest : public ControlTest {
 protected:
  // Runs in the child; `exhaust` takes the resource away once the channel is up and the client's
  // socket is made, answering the error the server must end with (0 when it could not).
  [[noreturn]] void run_child(const std::function<int()>& exhaust) {
    const std::string failed = child_steps(exhaust);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    if (!failed.empty()) {
      std::fprintf(stderr, "failed: %s\n", failed.c_str());
      std::_Exit(1);
    }
    std::_Exit(0);
  }

 private:
  std::string child_steps(const std::function<int()>& exhaust) {
    auto channel = start_control_channel(dir_, "Z:", false);
    if (!channel) return "start: " + channel.error().text;
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return "client socket";
    // An unmount that comes after the server broke.
    const int late = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (late < 0) return "late client socket";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket().c_str());
    const int expected = exhaust();
    if (expected == 0) return "taking the resource away";
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect";
    // The stop request reaches the main thread's queue.
    const auto asked = (*channel)->handle().next_event(std::chrono::steady_clock::now() + 20s);
    if (asked != std::optional<bool>(true)) return "the server kept running; no stop was asked";
    // The broken server stopped listening before it asked for the stop: a client is refused at
    // once instead of waiting in the backlog until its time-out.
    const int late_connect = ::connect(late, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int late_errno = errno;
    ::close(late);
    if (late_connect == 0 || late_errno != ECONNREFUSED) {
      return "a client after the failure was not refused: " +
             std::string(late_connect == 0 ? "connected" : std::strerror(late_errno));
    }
    auto finished = (*channel)->finish(false);
    ::close(client);
    // Descriptors again, for the channel's end and the clean-up.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (finished) return "finish reported no failure";
    if (finished.error().os_code != expected) return "finish reported " + finished.error().text;
    return {};
  }
};

// Leaves the process at most 64 descriptors, all in use: EMFILE.
int no_descriptor_left() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 64;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
  }
  return errno == EMFILE ? EMFILE : 0;
}

// Leaves the process room for small allocations but none for another thread's stack: a thread
// cannot start (EAGAIN).
int no_room_for_a_stack() { return test_support::leave_room_for_stacks(0) ? EAGAIN : 0; }

// With no descriptor left for a connection, the server does not retry the accept forever.
TEST_F(BrokenControlServerTest, AcceptWithoutDescriptorsEndsTheServer) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own in a process that has none left: the
  // undefined-behaviour checker tests a polymorphic type on its first use through a pipe and
  // reports "invalid vptr" when it cannot make one (at the first log line, then at the control
  // thread's end), and no report could be written to its log file either.
  GTEST_SKIP() << "a process without descriptors cannot run under the sanitizers";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_child(no_descriptor_left), testing::ExitedWithCode(0), "");
}

// A connection whose thread cannot start ends the server with the thread's start error.
TEST_F(BrokenControlServerTest, ConnectionThreadThatCannotStartEndsTheServer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_child(no_room_for_a_stack), testing::ExitedWithCode(0), "");
}

TEST(ControlRuntimeDir, TempFolderMustBeOurs) {
  char templ[] = "/tmp/qoz-app-rt-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  std::filesystem::path tmp = templ;
  std::string saved_xdg = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
  std::string saved_tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", templ, 1);
  auto own = tmp / ("qoz-fsp-" + std::to_string(::getuid()));

  auto made = control_runtime_dir();
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(*made, own);
  struct stat st{};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(own.c_str(), 0755);
  EXPECT_FALSE(control_runtime_dir());
  std::filesystem::remove(own);
  std::filesystem::create_directory(tmp / "elsewhere");
  ::chmod((tmp / "elsewhere").c_str(), 0700);
  std::filesystem::create_directory_symlink(tmp / "elsewhere", own);
  EXPECT_FALSE(control_runtime_dir());

  ::setenv("XDG_RUNTIME_DIR", "/run/user/x", 1);
  EXPECT_EQ(control_runtime_dir().value(), std::filesystem::path("/run/user/x"));

  if (saved_xdg.empty()) ::unsetenv("XDG_RUNTIME_DIR"); else ::setenv("XDG_RUNTIME_DIR", saved_xdg.c_str(), 1);
  if (saved_tmp.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  std::filesystem::remove_all(tmp);
}

TEST(Lifecycle, StopRequestsAreIdempotentAndTheQueueIsBounded) {
  auto handle = LifecycleHandle::create(false);
  for (int i = 0; i < 3; ++i) handle.notify();
  EXPECT_EQ(handle.state(), LifecycleState::stopping);
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(handle.next_event(now), std::optional<bool>(true));
  EXPECT_EQ(handle.next_event(now), std::optional<bool>(true));
  EXPECT_EQ(handle.next_event(now), std::nullopt);
  handle.finish(false);
  handle.finish(true);  // a final state never changes
  EXPECT_EQ(handle.state(), LifecycleState::finished_failed);
  handle.notify();
  EXPECT_EQ(handle.state(), LifecycleState::finished_failed);
  EXPECT_EQ(status_reply(handle.state()), "FAILED\n");
}

}  // namespace
}  // namespace qoz::app
