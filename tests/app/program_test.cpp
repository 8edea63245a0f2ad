// The program end to end with the stand-in file system: background launch and confirmation,
// unmount, stop signals, failed starts, and the worker's own gates; and the program itself for a
// start that fails before anything is asked of the service.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/launcher.hpp"
#include "tests/support/threads.hpp"

namespace qoz::app {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The factor slower builds put on the tests' limits (QOZ_TEST_TIMEOUT_SCALE, set by ctest).
int timeout_scale() {
  const char* s = std::getenv("QOZ_TEST_TIMEOUT_SCALE");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 1;
}

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

class ProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/qoz-app-prog-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string mount_options() const {
    return fmt::format("log_dir={}/logs,region=r1,endpoint=http://127.0.0.1:9,secret_access_key=s3cr3t-value",
                       dir_.string());
  }
  // Runs the stand-in program with the arguments (already shell-safe) and a bounded wait.
  Outcome run(const std::string& args, const std::string& env = "",
             const std::string& input = "/dev/null", int kill_after_seconds = 60) {
    auto out = dir_ / "out";
    auto err = dir_ / "err";
    std::string command = fmt::format(
        "env XDG_RUNTIME_DIR={0} QOZ_FSP_DRIVE_ROOT={0}/drives QOZ_TEST_STAND_IN_LOG={0}/calls {1} "
        "timeout -s KILL {7} {2} {3} > {4} 2> {5} < {6}",
        dir_.string(), env, QOZ_APP_STAND_IN, args, out.string(), err.string(), input,
        kill_after_seconds);
    return outcome_of(std::system(command.c_str()), out, err);
  }
  // The shell's status of a command (137: killed) and what it wrote.
  static Outcome outcome_of(int status, const std::filesystem::path& out, const std::filesystem::path& err) {
    Outcome o;
    o.code = WIFEXITED(status) && WEXITSTATUS(status) != 137 ? WEXITSTATUS(status) : -1;
    o.out = slurp(out);
    o.err = slurp(err);
    return o;
  }
  static pid_t worker_pid(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("进程 ([0-9]+)"))) return -1;
    return std::stoi(m[1]);
  }
  // Waits (bounded) until a process that is not our child has ended.
  static bool wait_gone(pid_t pid, int timeout_ms = 20000) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    ::close(fd);
    return n == 1;
  }
  std::string calls() const { return slurp(dir_ / "calls"); }
  // Runs the program itself, not the stand-in (its file system is the real one), with its address
  // space limited to `address_space_kib`.
  Outcome run_program_limited(const std::string& args, std::size_t address_space_kib) {
    auto out = dir_ / "out";
    auto err = dir_ / "err";
    std::string command = fmt::format(
        "env XDG_RUNTIME_DIR={0} QOZ_FSP_DRIVE_ROOT={0}/drives sh -c 'ulimit -v {1} && exec timeout -s KILL 60 {2} {3}' "
        "> {4} 2> {5} < /dev/null",
        dir_.string(), address_space_kib, QOZ_APP_PROGRAM, args, out.string(), err.string());
    return outcome_of(std::system(command.c_str()), out, err);
  }
  // Runs the program like run() and kills it (SIGKILL) once the stand-in log holds `logged`
  // (waiting at most 60 s), so the kill lands at a known step however slow the machine is.
  Outcome run_killed_once_logged(const std::string& args, const std::string& env, const std::string& logged) {
    auto out = dir_ / "out";
    auto err = dir_ / "err";
    std::string command = fmt::format(
        "env XDG_RUNTIME_DIR={0} QOZ_FSP_DRIVE_ROOT={0}/drives QOZ_TEST_STAND_IN_LOG={0}/calls {1} "
        "{2} {3} > {4} 2> {5} < /dev/null & p=$!; "
        "for _ in $(seq 600); do grep -qF '{6}' {0}/calls 2> /dev/null && break; sleep 0.1; done; "
        "kill -KILL $p; wait $p",
        dir_.string(), env, QOZ_APP_STAND_IN, args, out.string(), err.string(), logged);
    return outcome_of(std::system(command.c_str()), out, err);
  }

  // Runs the program like run(), with standard input a pipe that stays open without a line (as a
  // console nobody types at) and then the redirections `closed`, and sends it SIGTERM once the
  // stand-in log holds `logged` (waiting at most 60 s). The program runs under `timeout`, which
  // bounds the wait for its end and passes the signal on to the program alone.
  Outcome run_stopped_once_logged(const std::string& args, const std::string& closed, const std::string& logged) {
    auto out = dir_ / "out";
    auto err = dir_ / "err";
    auto console = dir_ / "console";
    if (::mkfifo(console.c_str(), 0600) != 0) return {};
    std::string command = fmt::format(
        "env XDG_RUNTIME_DIR={0} QOZ_FSP_DRIVE_ROOT={0}/drives QOZ_TEST_STAND_IN_LOG={0}/calls "
        "timeout --foreground -s KILL 60 {1} {2} > {3} 2> {4} <> {5} {6} & p=$!; "
        "for _ in $(seq 600); do grep -qF '{7}' {0}/calls 2> /dev/null && break; sleep 0.1; done; "
        "kill -TERM $p; wait $p",
        dir_.string(), QOZ_APP_STAND_IN, args, out.string(), err.string(), console.string(), closed, logged);
    auto outcome = outcome_of(std::system(command.c_str()), out, err);
    std::filesystem::remove(console);
    return outcome;
  }

  // Runs the program like run(), its standard input a pipe that holds `typed` from the start and
  // stays open; once the stand-in log holds "start " and half a second has passed, the shell runs
  // `then` (`$p` is the program, descriptor 3 writes to its input).
  Outcome run_typed(const std::string& args, const std::string& typed, const std::string& then) {
    auto out = dir_ / "out";
    auto err = dir_ / "err";
    auto console = dir_ / "console";
    if (::mkfifo(console.c_str(), 0600) != 0) return {};
    std::string command = fmt::format(
        "exec 3<> {5}; printf '{6}' >&3; "
        "env XDG_RUNTIME_DIR={0} QOZ_FSP_DRIVE_ROOT={0}/drives QOZ_TEST_STAND_IN_LOG={0}/calls "
        "timeout --foreground -s KILL 60 {1} {2} > {3} 2> {4} < {5} & p=$!; "
        "for _ in $(seq 600); do grep -qF 'start ' {0}/calls 2> /dev/null && break; sleep 0.1; done; "
        "sleep 0.5; {7}; wait $p",
        dir_.string(), QOZ_APP_STAND_IN, args, out.string(), err.string(), console.string(), typed, then);
    auto outcome = outcome_of(std::system(command.c_str()), out, err);
    std::filesystem::remove(console);
    return outcome;
  }

  std::filesystem::path dir_;
};

TEST_F(ProgramTest, BackgroundMountConfirmsAndUnmountStopsIt) {
  auto started = run("/qoz/bucket z: -o " + mount_options());
  ASSERT_EQ(started.code, 0) << started.err;
  EXPECT_NE(started.out.find("已后台挂载 Z:，进程 "), std::string::npos) << started.out;
  EXPECT_NE(started.out.find("日志目录：" + (dir_ / "logs").string()), std::string::npos);
  pid_t pid = worker_pid(started.out);
  ASSERT_GT(pid, 0);

  // The credentials reached the worker, but not through its command line.
  std::string cmdline = slurp(fmt::format("/proc/{}/cmdline", pid));
  EXPECT_EQ(cmdline.find("s3cr3t"), std::string::npos);
  EXPECT_NE(cmdline.find("--background-worker"), std::string::npos);
  EXPECT_NE(calls().find("build secret=s3cr3t-value"), std::string::npos) << calls();
  EXPECT_NE(calls().find("start " + (dir_ / "drives" / "Z").string()), std::string::npos);

  // A second mount of the same drive is refused; the first one goes on.
  auto second = run("/qoz/other Z: -o " + mount_options());
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(::kill(pid, 0), 0);

  auto stopped = run("unmount --mount z: --timeout-seconds 30");
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Z: 已正常卸载，写入提交与资源收尾完成\n");
  EXPECT_TRUE(wait_gone(pid));
  EXPECT_NE(calls().find("stop\nshutdown\n"), std::string::npos) << calls();

  // No mount of the drive any more: the system's not-found error as it stands, at once.
  auto again = run("unmount --mount Z:");
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "错误：No such file or directory (os error 2)\n");
  EXPECT_EQ(again.out, "");
}

TEST_F(ProgramTest, StopSignalToTheWorkerStopsCleanly) {
  auto started = run("/qoz/bucket Z: -o " + mount_options());
  ASSERT_EQ(started.code, 0) << started.err;
  pid_t pid = worker_pid(started.out);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(wait_gone(pid));
  EXPECT_NE(calls().find("stop\nshutdown\n"), std::string::npos) << calls();
  std::string fsp_log;
  std::set<std::string> targets;
  // One series of files per target, named "<target>.<UTC date>.<n>.log".
  const std::regex file_name(R"((common|audit|qoz_fuse_lite|qoz_fsp)\.\d{4}-\d{2}-\d{2}\.\d+\.log)");
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "logs")) {
    const std::string name = entry.path().filename().string();
    std::smatch match;
    if (std::regex_match(name, match, file_name)) targets.insert(match[1]);
    if (name.starts_with("qoz_fsp")) fsp_log += slurp(entry.path());
  }
  EXPECT_EQ(targets, (std::set<std::string>{"audit", "common", "qoz_fsp", "qoz_fuse_lite"}));
  EXPECT_NE(fsp_log.find("开始正常卸载"), std::string::npos) << fsp_log;
}

// A launcher started with one of its standard handles closed: its own files do not take that
// handle's place, so the mount comes up (what it would have printed goes nowhere) and a worker
// whose start fails still has startup.log as its standard error, with its error line there.
TEST_F(ProgramTest, LauncherWithAStandardHandleClosedStillMountsAndHandsTheWorkerItsLog) {
  for (const char* closed : {"<&-", ">&-", "2>&-"}) {
    SCOPED_TRACE(closed);
    const std::string input = std::string("/dev/null ") + closed;
    const bool out_closed = std::string_view(closed) == ">&-";
    const bool err_closed = std::string_view(closed) == "2>&-";

    auto started = run("/qoz/bucket Z: -o " + mount_options(), "", input);
    EXPECT_EQ(started.code, 0) << started.err;
    if (!out_closed) {
      EXPECT_NE(started.out.find("已后台挂载 Z:"), std::string::npos) << started.out;
    }
    EXPECT_NE(calls().find("start " + (dir_ / "drives" / "Z").string()), std::string::npos) << calls();
    std::smatch built;
    const std::string called = calls();
    ASSERT_TRUE(std::regex_search(called, built, std::regex("build pid=([0-9]+)"))) << called;
    auto stopped = run("unmount --mount Z: --timeout-seconds 30");
    EXPECT_EQ(stopped.code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "Z: 已正常卸载，写入提交与资源收尾完成\n");
    EXPECT_TRUE(wait_gone(std::stoi(built[1])));  // the drive is free for the next start

    std::filesystem::remove(dir_ / "logs" / "startup.log");
    auto failed = run("/qoz/bucket Z: -o " + mount_options(), "QOZ_TEST_STAND_IN=fail_start", input);
    EXPECT_EQ(failed.code, 1);
    if (!err_closed) {
      EXPECT_NE(failed.err.find("后台挂载失败（exit code: 1）"), std::string::npos) << failed.err;
    }
    EXPECT_NE(slurp(dir_ / "logs" / "startup.log").find("错误：stand-in start failed"), std::string::npos)
        << slurp(dir_ / "logs" / "startup.log");
    std::filesystem::remove(dir_ / "calls");
  }
}

TEST_F(ProgramTest, FailedStartsExitOneWithTheirMessage) {
  auto failed = run("/qoz/bucket Z: -o " + mount_options(), "QOZ_TEST_STAND_IN=fail_start");
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("后台挂载失败（exit code: 1），请查看 " + (dir_ / "logs" / "startup.log").string()),
            std::string::npos)
      << failed.err;
  EXPECT_NE(slurp(dir_ / "logs" / "startup.log").find("错误：stand-in start failed"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "qoz-fsp-Z.sock"));

  // A start that fails while the launcher is polling the worker: the worker's channel closes
  // under a request, and the launcher still reports the exit and the log, not the channel.
  for (int i = 0; i < 8; ++i) {
    auto late = run("/qoz/bucket Z: -o " + mount_options(), "QOZ_TEST_STAND_IN=fail_start_late");
    EXPECT_EQ(late.code, 1);
    EXPECT_NE(late.err.find("后台挂载失败（exit code: 1）"), std::string::npos) << late.err;
    EXPECT_EQ(late.err.find("后台取消请求失败"), std::string::npos) << late.err;
  }

  // Nothing is logged before a mount's log files exist: the configuration's warning about a
  // deprecated key reaches neither the terminal nor "startup.log"; the error is printed.
  const auto config = dir_ / "deprecated.toml";
  std::ofstream(config) << "open_handle_soft_limit_percent = 60\n";
  const std::string with_config = " -c " + config.string() + " -o " + mount_options();
  for (const char* how : {"", " -f"}) {
    auto bad_level = run(std::string("/qoz/bucket Z:") + how + with_config + ",log_level=loud");
    EXPECT_EQ(bad_level.code, 1);
    EXPECT_EQ(bad_level.err, "错误：日志级别必须为 trace/debug/info/warn/error/off\n");
    EXPECT_EQ(bad_level.out, "");
  }
  auto deprecated = run("/qoz/bucket Z:" + with_config, "QOZ_TEST_STAND_IN=fail_start");
  EXPECT_EQ(deprecated.code, 1);
  EXPECT_EQ(deprecated.err.find("已废弃"), std::string::npos) << deprecated.err;
  EXPECT_NE(deprecated.err.find("后台挂载失败（exit code: 1）"), std::string::npos) << deprecated.err;
  EXPECT_EQ(slurp(dir_ / "logs" / "startup.log").find("已废弃"), std::string::npos)
      << slurp(dir_ / "logs" / "startup.log");

  // A default owner that does not map to a Windows identity fails in the launcher and in the
  // foreground before anything is built: no worker, no file system.
  std::filesystem::remove(dir_ / "calls");
  for (const char* how : {"", " -f"}) {
    auto bad_owner = run(std::string("/qoz/bucket Z:") + how + " -o " + mount_options() + ",uid=65534");
    EXPECT_EQ(bad_owner.code, 1);
    EXPECT_NE(bad_owner.err.find("错误：默认身份 65534 不能可靠转换为 Windows SID，NTSTATUS=0xc0000078"),
              std::string::npos)
        << bad_owner.err;
  }
  EXPECT_EQ(calls().find("build"), std::string::npos) << calls();

  auto shutdown_failed =
      run("/qoz/bucket Z: -f -o " + mount_options(), "QOZ_TEST_STAND_IN=fail_shutdown");
  EXPECT_EQ(shutdown_failed.code, 1);
  EXPECT_NE(shutdown_failed.err.find("挂载期间发生 2 次写入提交或资源收尾失败，数据可能未保存"),
            std::string::npos)
      << shutdown_failed.err;
}

// A mount whose native-client runtime cannot start its threads (more than the address space has
// room for): the start fails with the cause, in the foreground and through the launcher, with the
// program's failure code and nothing mounted; no abort.
TEST_F(ProgramTest, RuntimeThatCannotStartFailsTheStartWithItsCause) {
  if (test_support::kUnderSanitizer) GTEST_SKIP() << "the sanitizers' runtime dies when the address space runs out";
  const std::string options = mount_options() + ",max_nc_threads=100000";
  const std::string cause = "Failed to build NC runtime: message: build runtime error, cause: ";
  const std::size_t limit_kib = 1 << 20;  // 1 GiB: room for the program, not for 200000 stacks

  auto foreground = run_program_limited("/qoz/bucket Z: -f -o " + options, limit_kib);
  EXPECT_EQ(foreground.code, 1) << foreground.err;
  EXPECT_NE(foreground.err.find("错误：" + cause), std::string::npos) << foreground.err;
  EXPECT_EQ(foreground.err.find("terminate"), std::string::npos) << foreground.err;

  auto background = run_program_limited("/qoz/bucket Z: -o " + options, limit_kib);
  EXPECT_EQ(background.code, 1) << background.err;
  const auto startup_log = dir_ / "logs" / "startup.log";
  EXPECT_NE(background.err.find("后台挂载失败（exit code: 1），请查看 " + startup_log.string()), std::string::npos)
      << background.err;
  EXPECT_NE(slurp(startup_log).find("错误：" + cause), std::string::npos) << slurp(startup_log);

  EXPECT_FALSE(std::filesystem::exists(dir_ / "qoz-fsp-Z.sock"));
  EXPECT_EQ(slurp("/proc/self/mountinfo").find(dir_.string()), std::string::npos);
}

// A mount that stops with failed commits exits with code 1: the unmount reports that code, not
// just the reply, once the process has ended.
TEST_F(ProgramTest, UnmountReportsTheExitCodeOfAFailedMount) {
  auto started = run("/qoz/bucket Z: -o " + mount_options(), "QOZ_TEST_STAND_IN=fail_shutdown");
  ASSERT_EQ(started.code, 0) << started.err;
  pid_t pid = worker_pid(started.out);
  ASSERT_GT(pid, 0);
  auto stopped = run("unmount --mount Z: --timeout-seconds 30");
  EXPECT_EQ(stopped.code, 1);
  EXPECT_NE(stopped.err.find("错误：后台进程退出码为 1，请检查挂载日志"), std::string::npos) << stopped.err;
  EXPECT_TRUE(wait_gone(pid));
}

TEST_F(ProgramTest, UnconfirmedWorkersStopOnTheirOwn) {
  auto worker_of = [&] {
    std::smatch m;
    std::string text = calls();
    return std::regex_search(text, m, std::regex("build pid=([0-9]+)")) ? std::stoi(m[1]) : -1;
  };
  // The start limit passes while the worker is still starting: the launcher gives up and cancels.
  // Slower builds get a longer limit (the worker must reach its start within it) and a start
  // slower still.
  const int limit = timeout_scale() == 1 ? 1 : 3 * timeout_scale();
  auto timed_out = run("/qoz/bucket Z: -o " + mount_options() + ",mount_startup_timeout_sec=" + std::to_string(limit),
                       "QOZ_TEST_STAND_IN=slow_start QOZ_TEST_SLOW_START_SEC=" + std::to_string(limit + 2));
  EXPECT_EQ(timed_out.code, 1);
  EXPECT_NE(timed_out.err.find("错误：挂载启动超时"), std::string::npos) << timed_out.err;
  pid_t pid = worker_of();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_gone(pid));
  EXPECT_NE(calls().find("shutdown"), std::string::npos) << calls();

  // The launcher is killed before it confirms: the worker sees its confirmation pipe end.
  std::filesystem::remove(dir_ / "calls");
  auto killed = run_killed_once_logged("/qoz/bucket Z: -o " + mount_options(), "QOZ_TEST_STAND_IN=slow_start",
                                       "build pid=");
  EXPECT_EQ(killed.code, -1);
  pid = worker_of();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_gone(pid));
  EXPECT_NE(calls().find("stop\nshutdown\n"), std::string::npos) << calls();
}

TEST_F(ProgramTest, ForegroundStopsAtEndOfInput) {
  auto o = run("/qoz/bucket Z: -f -o " + mount_options());
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "已挂载 Z:；按 Enter 或执行 unmount 正常卸载\n");
  EXPECT_NE(calls().find("stop\nshutdown\n"), std::string::npos);
}

// A line that is not text stops the mount once it has ended, not at its first bytes: until its
// newline the mount goes on (here a SIGTERM stops it, with no word of the console), and its
// newline stops it with the console's warning.
TEST_F(ProgramTest, ALineThatIsNotTextStopsTheMountAtItsEnd) {
  const std::string args = "/qoz/bucket Z: -f -o " + mount_options();
  const std::string warned = "读取前台输入失败，开始正常卸载";
  auto signalled = run_typed(args, "\\377ab", "kill -TERM $p");
  EXPECT_EQ(signalled.code, 0) << signalled.err;
  EXPECT_EQ(signalled.err.find(warned), std::string::npos) << signalled.err;
  auto ended = run_typed(args, "\\377ab", "printf 'c\\n' >&3");
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_NE(ended.err.find(warned), std::string::npos) << ended.err;
  EXPECT_NE(calls().find("stop\nshutdown\n"), std::string::npos) << calls();
}

// Started with standard handles closed, the program's own descriptors (its stop signals, its
// control socket) do not take their numbers: its output to a closed handle goes nowhere, and a
// closed input reads as its end, which stops a foreground mount right after it is ready.
TEST_F(ProgramTest, StandardHandlesClosedInEveryForm) {
  struct Case {
    const char* closed;     // the handles closed, as redirections after the input's own
    bool unmount;           // the form: unmount of a background mount, else a foreground mount
    bool stops_on_its_own;  // foreground: at the end of its input (/dev/null while open); else its
                            // input is open and quiet, and it waits for SIGTERM
  };
  const Case cases[] = {
      {">&- 2>&-", false, false},
      {"<&-", false, true},
      {"<&- >&- 2>&-", false, true},
      {">&-", true, false},
      {"<&- >&- 2>&-", true, false},
  };
  const std::string ready = "已挂载 Z:；按 Enter 或执行 unmount 正常卸载\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.unmount ? "unmount" : "foreground", c.closed));
    const std::string input = std::string("/dev/null ") + c.closed;
    const std::string closed = std::string(" ") + c.closed + " ";
    const bool out_closed = closed.find(" >&- ") != std::string::npos;
    const bool err_closed = closed.find(" 2>&- ") != std::string::npos;
    std::filesystem::remove(dir_ / "calls");
    if (c.unmount) {
      auto started = run("/qoz/bucket Z: -o " + mount_options());
      ASSERT_EQ(started.code, 0) << started.err;
      const pid_t pid = worker_pid(started.out);
      ASSERT_GT(pid, 0);
      auto stopped = run("unmount --mount Z: --timeout-seconds 30", "", input);
      EXPECT_EQ(stopped.code, 0) << stopped.err;
      if (!err_closed) {
        EXPECT_EQ(stopped.err, "");
      }
      EXPECT_TRUE(wait_gone(pid));
    } else {
      const std::string args = "/qoz/bucket Z: -f -o " + mount_options();
      auto o = c.stops_on_its_own ? run(args, "", input) : run_stopped_once_logged(args, c.closed, "start ");
      EXPECT_EQ(o.code, 0) << o.err;
      if (!out_closed) {
        EXPECT_EQ(o.out, ready);
      }
      // A foreground mount logs to standard error as well; no error may be among its lines.
      EXPECT_EQ(o.err.find("ERROR"), std::string::npos) << o.err;
      EXPECT_EQ(o.err.find("错误："), std::string::npos) << o.err;
      EXPECT_NE(calls().find("start " + (dir_ / "drives" / "Z").string()), std::string::npos) << calls();
    }
    EXPECT_NE(calls().find("stop\nshutdown\n"), std::string::npos) << calls();
  }
}

TEST_F(ProgramTest, WorkerStartedByHandGivesUp) {
  // Standard input at its end: no confirmation will ever come, and no START either.
  auto o = run("/qoz/bucket Z: --background-worker -o " + mount_options());
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.ends_with("错误：后台启动未获确认或已取消\n")) << o.err;
  EXPECT_EQ(calls().find("start"), std::string::npos);
}

TEST(WorkerArguments, OptionsLeaveTheCommandLineInOrder) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> argv;
    std::optional<std::string> options;
  };
  const Case cases[] = {
      {{"/qoz/b", "Z:", "-o", "sk=x", "-c", "f.toml"},
       {"/qoz/b", "Z:", "-c", "f.toml", "--options-fd", "3", "--background-worker"}, "sk=x"},
      {{"--options=sk=y", "/qoz/b", "Z:"}, {"/qoz/b", "Z:", "--options-fd", "3", "--background-worker"}, "sk=y"},
      {{"/qoz/b", "-osk=z", "Z:"}, {"/qoz/b", "Z:", "--options-fd", "3", "--background-worker"}, "sk=z"},
      {{"/qoz/b", "Z:"}, {"/qoz/b", "Z:", "--background-worker"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = worker_arguments(c.in, 3);
    EXPECT_EQ(got.argv, c.argv) << testing::PrintToString(c.in);
    EXPECT_EQ(got.options, c.options);
  }
}

// A stand-in worker for the launcher's start wait: a child process that serves its control socket
// from a script (for each connection, the request it expects and its answer, or none: it closes
// without one), then ends with `exit_code`, or, with none, stays until `hold` is closed. The child
// makes raw system calls only, since it is forked from a process that may have threads.
struct ScriptStep {
  const char* request;
  const char* reply;  // nullptr: close without a reply
};

[[noreturn]] void serve_script(const sockaddr_un& addr, const std::vector<ScriptStep>& steps,
                               std::optional<int> exit_code, const int hold[2]) {
  ::syscall(SYS_close, hold[1]);
  const long listener = ::syscall(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::syscall(SYS_bind, listener, &addr, sizeof addr);
  ::syscall(SYS_listen, listener, 16);
  for (const ScriptStep& step : steps) {
    const long c = ::syscall(SYS_accept4, listener, nullptr, nullptr, SOCK_CLOEXEC);
    char line[32];
    std::size_t got = 0;
    while (got < sizeof line && (got == 0 || line[got - 1] != '\n')) {
      if (::syscall(SYS_read, c, line + got, 1) != 1) break;
      ++got;
    }
    const bool expected = got == std::strlen(step.request) && std::memcmp(line, step.request, got) == 0;
    const char* reply = expected ? step.reply : "UNEXPECTED\n";
    if (reply != nullptr) {
      ::syscall(SYS_write, c, reply, std::strlen(reply));
      ::syscall(SYS_read, c, line, 1);  // the client's acknowledgement
    }
    ::syscall(SYS_close, c);
  }
  if (exit_code) {
    ::syscall(SYS_close, listener);
    ::syscall(SYS_unlink, addr.sun_path);
    ::syscall(SYS_exit_group, *exit_code);
  }
  char byte;
  ::syscall(SYS_read, hold[0], &byte, 1);
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

// What the launcher makes of each answer of a worker: a worker whose mount failed, or that ends
// after closing its channel under a request, is reported by its exit and its log, never as
// cancelled; a stopping worker is reported as such at once; a cut-off answer from a worker that
// goes on, or an unreadable one, ends the wait with that error.
TEST(BackgroundStartWait, EachAnswerOfTheWorker) {
  struct Case {
    const char* name;
    std::vector<ScriptStep> steps;
    std::optional<int> exit_code;
    std::optional<std::string> error;  // nothing: the wait succeeds
  };
  const std::string log = "/nonexistent/logs/startup.log";
  const Case cases[] = {
      {"ready", {{"START\n", "STARTED\n"}, {"STATUS\n", "STARTING\n"}, {"STATUS\n", "READY\n"}},
       std::nullopt, std::nullopt},
      {"mount failed", {{"START\n", "STARTED\n"}, {"STATUS\n", "FAILED\n"}}, 1,
       "后台挂载失败（exit code: 1），请查看 " + log},
      {"stopping, then ended", {{"START\n", "STOPPING\n"}}, 1, "后台挂载已取消或正在卸载"},
      {"refused", {{"START\n", "INVALID\n"}}, std::nullopt, "后台挂载已取消或正在卸载"},
      {"closed without an answer, then ended", {{"START\n", nullptr}}, 1,
       "后台挂载失败（exit code: 1），请查看 " + log},
      {"closed without an answer, still running", {{"START\n", nullptr}}, std::nullopt, "后台进程未返回完整结果"},
      {"answer not text", {{"START\n", "\xff\n"}}, 1, "stream did not contain valid UTF-8"},
  };
  char templ[] = "/tmp/qoz-app-wait-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const std::filesystem::path dir = templ;
  fs::FuseConfig config;
  config.log_dir = "/nonexistent/logs";
  // Bounds the test if the stand-in never answers.
  config.mount_startup_timeout_sec = fs::ConfigDuration::from_secs(60 * static_cast<std::uint64_t>(timeout_scale()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto socket = dir / "worker.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) serve_script(addr, c.steps, c.exit_code, hold);
    ::close(hold[0]);
    auto result = wait_background_start(socket, pid, config);
    ::close(hold[1]);
    ::waitpid(pid, nullptr, 0);  // when the wait has not reaped it already
    std::filesystem::remove(socket);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().text;
    }
  }
  std::filesystem::remove_all(dir);
}

// The worker's confirmation reader in process: "R" confirms, end of stream or another byte
// requests a stop; a reader still waiting when its owner goes is woken and joined, with no stop.
TEST(StartupConfirmation, ConfirmsStopsOrEndsWithItsOwner) {
  struct Case {
    const char* name;
    std::optional<char> byte;  // nothing: the pipe stays open and silent
    bool close_pipe;
    bool stops;
  };
  const Case cases[] = {
      {"confirmed", 'R', false, false},
      {"another byte", 'x', false, true},
      {"end of stream", std::nullopt, true, true},
      {"no answer yet", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    base::UniqueFd read_end(fds[0]), write_end(fds[1]);
    auto handle = LifecycleHandle::create(true);
    auto reader = spawn_startup_confirmation(handle, read_end.get());
    ASSERT_TRUE(reader) << reader.error().text;
    if (c.byte) {
      ASSERT_EQ(::write(write_end.get(), &*c.byte, 1), 1);
    }
    if (c.close_pipe) write_end.reset();
    if (c.stops) {
      EXPECT_EQ(handle.next_event(std::chrono::steady_clock::now() + std::chrono::seconds(30)), true);
    }
    reader->reset();  // joins the reader
    EXPECT_EQ(handle.stop_requested(), c.stops);
  }
}

}  // namespace
}  // namespace qoz::app
