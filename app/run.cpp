#include "app/run.hpp"

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/cli.hpp"
#include "app/control.hpp"
#include "app/input_reader.hpp"
#include "app/launcher.hpp"
#include "app/log_setup.hpp"
#include "app/surface/file_system_host.hpp"
#include "base/log.hpp"
#include "base/log_sink.hpp"
#include "base/text.hpp"
#include "platform/fsp/drive_map.hpp"
#include "platform/win/stop_signals.hpp"

namespace qoz::app {
namespace {

constexpr const char* kTarget = "qoz_fsp::windows";
constexpr auto kStartCommandLimit = std::chrono::seconds(10);

std::expected<void, AppError> print_line(const std::string& line) {
  if (std::fprintf(stdout, "%s\n", line.c_str()) < 0 || std::fflush(stdout) != 0) {
    return std::unexpected(AppError::from_errno(errno));
  }
  return {};
}

// How often a console reader that is not in its terminal's foreground looks again.
constexpr auto kForegroundCheck = std::chrono::milliseconds(200);

// Whether the console reader may read `fd` now. A terminal reads only for its foreground process
// group: a read from another group (a mount started with `&` from an interactive shell) would
// stop the whole process, and with it every access to the drive. Not a terminal, not our
// controlling one, one without a foreground group, or one we cannot ask (hung up): the read is
// allowed, and reports what it finds.
bool may_read_console(int fd) {
  const pid_t foreground = ::tcgetpgrp(fd);
  return foreground <= 0 || foreground == ::getpgrp();
}

// Enter (or the end of standard input) on the console requests a normal unmount; a standard input
// the program was started without is /dev/null by then, so it stops the mount once it is ready,
// as an empty one does. The line read must be text: one that is not UTF-8 is a failed read,
// logged before the stop. The reader is kept by the mount and joined when it ends, also while it
// still waits for a line.
//
// While the program is a background job of its terminal the reader leaves the terminal alone and
// looks every kForegroundCheck whether it has been brought to the foreground; the mount goes on
// serving, and `unmount` or a stop signal still end it. The reader's thread blocks SIGTTIN, so a
// read that races with a move to the background fails with EIO instead of stopping the process;
// EIO while in the background means "wait", and only a read that fails while the program is in
// the foreground is a failed read.
std::expected<std::unique_ptr<InputReader>, AppError> start_console_reader(const LifecycleHandle& handle) {
  return InputReader::start(STDIN_FILENO, [handle](const InputReader& reader) {
    sigset_t ttin;
    sigemptyset(&ttin);
    sigaddset(&ttin, SIGTTIN);
    ::pthread_sigmask(SIG_BLOCK, &ttin, nullptr);
    auto failed = [](const AppError& error) {
      QLOG(warn, "qoz_fsp::windows::control", "读取前台输入失败，开始正常卸载",
           base::log::kv("error", error.text));
    };
    const AppError not_text = AppError::make(ErrorKind::invalid_data, "stream did not contain valid UTF-8");
    std::string line;       // what is read of the line and not yet checked
    bool not_utf8 = false;  // a part of the line already read was not text
    char buf[256];
    for (;;) {
      if (!may_read_console(reader.fd())) {
        if (!reader.pause(kForegroundCheck)) return;
        continue;
      }
      if (!reader.wait_readable()) return;
      const ssize_t n = ::read(reader.fd(), buf, sizeof buf);
      const int read_error = n < 0 ? errno : 0;
      if (read_error == EINTR) continue;
      if (read_error == EIO && !may_read_console(reader.fd())) continue;
      if (n < 0) {
        failed(AppError::from_errno(read_error));
        break;
      }
      if (n == 0) {
        if (not_utf8 || !base::is_valid_utf8(line)) failed(not_text);
        break;
      }
      line.append(buf, static_cast<std::size_t>(n));
      if (const auto end = line.find('\n'); end != std::string::npos) {
        if (not_utf8 || !base::is_valid_utf8(std::string_view(line).substr(0, end + 1))) failed(not_text);
        break;
      }
      // A long line is checked as it comes, up to its last whole character, so that only a
      // character cut at the end of the read is kept; once a part of it is not text, the rest is
      // read to its end and dropped, and the line fails there.
      std::size_t whole = line.size();
      if (!not_utf8) {
        for (std::size_t back = 0; back < 3 && whole > 0 && (static_cast<unsigned char>(line[whole - 1]) & 0xC0) == 0x80;
             ++back) {
          --whole;
        }
        if (whole > 0 && (static_cast<unsigned char>(line[whole - 1]) & 0x80) != 0) --whole;
        not_utf8 = !base::is_valid_utf8(std::string_view(line).substr(0, whole));
        if (not_utf8) whole = line.size();
      }
      line.erase(0, whole);
    }
    handle.notify();
  }, "winfsp-console");
}

// The folder a drive maps to, created when missing.
std::expected<std::string, AppError> mount_folder(const std::string& drive) {
  auto folder = platform::fsp::mount_folder_for(drive, platform::fsp::drive_root_from_environment());
  if (!folder) return std::unexpected(AppError::make(ErrorKind::invalid_input, "挂载点必须是盘符，例如 Z:"));
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return std::unexpected(AppError::from_errno(ec.value()));
  return *folder;
}

// Mount in this process; every path after the control channel ends in a final state.
std::expected<void, AppError> mount_here(const Cli& cli, const fs::FuseConfig& config,
                                         const RunDeps& deps, platform::win::StopSignals& signals) {
  const bool foreground = cli.mount.foreground;
  const std::string drive = *cli.mount.mountpoint;
  if (foreground) {
    // A foreground mount writes its messages to its terminal from any thread. Under `stty tostop`
    // such a write from a background job would stop the whole process, and every access to the
    // drive with it; a process that ignores SIGTTOU has its writes taken instead.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGTTOU, &ignore, nullptr);
  }
  auto runtime_dir = control_runtime_dir();
  if (!runtime_dir) return std::unexpected(runtime_dir.error());
  auto channel = start_control_channel(*runtime_dir, drive, cli.mount.background_worker);
  if (!channel) return std::unexpected(channel.error());
  const LifecycleHandle& handle = (*channel)->handle();

  // Joined when the mount ends, whether or not the launcher's byte came.
  std::unique_ptr<InputReader> confirmation;
  if (cli.mount.background_worker) {
    auto reader = spawn_startup_confirmation(handle);
    if (!reader) return std::unexpected(reader.error());
    confirmation = std::move(*reader);
    if (auto started = wait_for_start_command(handle, kStartCommandLimit); !started) {
      return std::unexpected(started.error());
    }
  }
  auto log_guard = init_mount_logging(config, foreground);
  if (!log_guard) return std::unexpected(log_guard.error());
  // From here a stop signal asks for a normal unmount, as often as it comes.
  signals.attach([handle](int) { handle.notify(); });

  std::optional<AppError> error;
  std::unique_ptr<InputReader> console;  // foreground only; joined when the mount ends
  std::unique_ptr<MountedFileSystem> fs;
  std::string mount_point;
  auto body = [&]() -> std::expected<void, AppError> {
    const AppError cancelled = AppError::make(ErrorKind::other, "挂载启动已取消");
    if (handle.stop_requested()) return std::unexpected(cancelled);
    auto folder = mount_folder(drive);
    if (!folder) return std::unexpected(folder.error());
    mount_point = *folder;
    auto built = deps.file_system(config);
    if (!built) return std::unexpected(built.error());
    fs = std::move(*built);
    if (handle.stop_requested()) return std::unexpected(cancelled);
    // A mount removed from outside (fusermount -u, umount) stops the program as a stop request
    // does: what is open is committed and the worker ends.
    if (auto started = fs->start(mount_point, [handle] { handle.notify(); }); !started) return started;
    handle.mark_ready();
    QLOG(info, kTarget, "QOZ WinFsp 已挂载", base::log::kv("mount_point", mount_point),
         base::log::kv("is_foreground", foreground));
    if (foreground) {
      auto printed = print_line(fmt::format("已挂载 {}；按 Enter 或执行 unmount 正常卸载", drive));
      if (!printed) return printed;
      auto reader = start_console_reader(handle);
      if (!reader) return std::unexpected(reader.error());
      console = std::move(*reader);
    }
    while (!handle.stop_requested()) handle.next_event(std::nullopt);
    QLOG(info, kTarget, "开始正常卸载", base::log::kv("mount_point", mount_point));
    return {};
  };
  if (auto result = body(); !result) error = result.error();

  if (fs) {
    fs->stop();
    std::uint64_t failures = fs->shutdown();
    fs.reset();
    if (!error) {
      if (failures == 0) {
        QLOG(info, kTarget, "文件系统写入提交与资源收尾完成");
      } else {
        error = AppError::make(
            ErrorKind::other,
            fmt::format("挂载期间发生 {} 次写入提交或资源收尾失败，数据可能未保存", failures));
      }
    }
  }
  if (error) QLOG(error, kTarget, "WinFsp 挂载或卸载失败", base::log::kv("error", error->text));
  if (auto finished = (*channel)->finish(!error); !finished && !error) error = finished.error();
  (*channel)->set_exit_code(error ? 1 : 0);
  signals.detach();  // the state is final: a stop signal ends the process again
  // The readers end before the log does: one that asked for the stop writes its line after.
  confirmation.reset();
  console.reset();
  log_guard->clear();  // the file writers write out what is queued and stop
  if (error) return std::unexpected(*error);
  return {};
}

std::expected<void, AppError> unmount(const UnmountArgs& args) {
  auto runtime_dir = control_runtime_dir();
  if (!runtime_dir) return std::unexpected(runtime_dir.error());
  auto paths = control_paths(*runtime_dir, args.mount);
  if (!paths) return std::unexpected(paths.error());
  // A limit too large to add to the clock counts as none.
  std::optional<std::chrono::milliseconds> limit;
  if (args.timeout_seconds < 1'000'000'000ULL) {
    limit = std::chrono::seconds(static_cast<std::int64_t>(args.timeout_seconds));
  }
  // No mount of this drive: the system's not-found error, as it stands.
  auto reply = control_request(paths->socket, std::nullopt, "STOP\n", limit);
  if (!reply) return std::unexpected(reply.error());
  if (*reply != "OK\n") {
    return std::unexpected(AppError::make(ErrorKind::other,
                                          "挂载已停止，但写入提交或资源收尾失败，请查看挂载日志"));
  }
  return print_line(fmt::format("{} 已正常卸载，写入提交与资源收尾完成", args.mount));
}

std::expected<void, AppError> run(const std::vector<std::string>& args, const RunDeps& deps,
                                  int& exit_code) {
  // Every form opens descriptors of its own (stop signals, the control socket, a mount's device
  // and log files); none may take the number of a standard handle the program was started
  // without, or the program's output and input would go to and come from it.
  if (auto kept = keep_standard_descriptors_open(); !kept) return std::unexpected(kept.error());
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    exit_code = exit->code;
    return {};
  }
  Cli cli = std::get<Cli>(std::move(parsed));
  if (cli.unmount) return unmount(*cli.unmount);
  const bool launcher = !cli.mount.foreground && !cli.mount.background_worker;

  if (cli.options_fd) {
    auto options = read_options_fd(*cli.options_fd);
    if (!options) return std::unexpected(options.error());
    cli.mount.options = std::move(*options);
  }
  auto config = fs::load_mount_config(cli.mount);
  if (!config) return std::unexpected(AppError::make(ErrorKind::invalid_input, config.error().display()));
  if (!cli.mount.mountpoint) return std::unexpected(AppError::make(ErrorKind::invalid_input, "缺少 MOUNTPOINT 盘符"));
  // The default owner must map to Windows identities and back; a bad one fails here, before a
  // worker is started or anything is asked of the service.
  if (auto mapped = surface::map_default_identity(config->uid, config->gid); !mapped) {
    return std::unexpected(AppError::make(ErrorKind::invalid_input, mapped.error()));
  }

  if (launcher) {
    auto runtime_dir = control_runtime_dir();
    if (!runtime_dir) return std::unexpected(runtime_dir.error());
    LaunchRequest request;
    request.executable = deps.executable;
    request.arguments.assign(args.begin() + 1, args.end());
    request.config = &*config;
    request.mountpoint = *cli.mount.mountpoint;
    request.runtime_dir = *runtime_dir;
    auto launched = launch_background(request);
    if (!launched) return std::unexpected(launched.error());
    return {};
  }
  // Stop signals are blocked before any thread starts so that every thread inherits the mask;
  // until the mount attaches to them they end the process as they would without us.
  auto signals = platform::win::StopSignals::start();
  if (!signals) return std::unexpected(AppError::from_errno(signals.error()));
  return mount_here(cli, *config, deps, **signals);
}

}  // namespace

int main_entry(const std::vector<std::string>& args, const RunDeps& deps) {
  // Until a mount has set up its log files, events go nowhere: the launcher and unmount never set
  // any up, and what the user must see of a failed start is the error printed below (a worker's
  // standard error is its "startup.log").
  base::log::write_nowhere();
  int exit_code = 0;
  auto result = run(args, deps, exit_code);
  if (result) return exit_code;
  if (std::fprintf(stderr, "错误：%s\n", result.error().text.c_str()) < 0) {
    QLOG(error, "qoz_fsp", "无法输出启动错误", base::log::kv("output_error", AppError::from_errno(errno).text));
  }
  return 1;
}

}  // namespace qoz::app
