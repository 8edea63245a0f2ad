#include "app/cli.hpp"

#include <filesystem>
#include <charconv>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "core/config/mount_source.hpp"

namespace qoz::app {
namespace {

// The reason a refused value gives: the argument as the help shows it, the value, and the
// program's message.
std::string refusal(std::string_view argument, std::string_view value, std::string_view message) {
  return fmt::format("参数 {} 的值 '{}' 无效：{}", argument, value, message);
}

// `argument` is the argument as the help shows it ("<MOUNTPOINT>", "--mount <MOUNT>").
CLI::Validator drive_validator(std::string argument) {
  return CLI::Validator(
      [argument](std::string& value) -> std::string {
        auto drive = fs::parse_drive_letter(value);
        if (!drive) return refusal(argument, value, drive.error());
        value = *drive;
        return {};
      },
      "", "drive");
}

CLI::Validator source_validator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        auto source = fs::parse_mount_source(value);
        return source ? std::string{} : refusal("<SOURCE>", value, source.error());
      },
      "", "source");
}

// Decimal digits only, 1 up to the largest 64-bit value.
std::optional<std::uint64_t> parse_seconds(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0) {
    return std::nullopt;
  }
  return value;
}

CliExit exit_of(CLI::App& app, const CLI::ParseError& e) {
  std::ostringstream out;
  std::ostringstream err;
  int code = app.exit(e, out, err);
  // Help is success; every refusal ends the program with the usage-error code.
  return CliExit{code == 0 ? 0 : 2, out.str(), err.str()};
}

std::variant<Cli, CliExit> parse_unmount(const std::string& program,
                                         std::vector<std::string> rest) {
  CLI::App app{"正常卸载，等待写入提交与资源收尾完成。", program + " unmount"};
  UnmountArgs args;
  app.add_option("--mount", args.mount, "本工具已挂载的盘符，例如 Z:。")
      ->option_text("MOUNT")
      ->required()
      ->transform(drive_validator("--mount <MOUNT>"));
  std::string timeout_text;
  auto* timeout = app.add_option("--timeout-seconds", timeout_text,
                                 "等待正常卸载的秒数；超时不强制结束挂载进程。")
                      ->option_text("TIMEOUT_SECONDS")
                      ->check(CLI::Validator(
                          [](std::string& value) -> std::string {
                            return parse_seconds(value)
                                       ? std::string{}
                                       : refusal("--timeout-seconds <TIMEOUT_SECONDS>", value,
                                                 "必须是 1 到 18446744073709551615 之间的十进制整数");
                          },
                          "", "seconds"));
  std::reverse(rest.begin(), rest.end());
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    return exit_of(app, e);
  }
  if (timeout->count() > 0) args.timeout_seconds = *parse_seconds(timeout_text);
  Cli cli;
  cli.unmount = std::move(args);
  return cli;
}

// Every value must be UTF-8 text except the configuration file's path (the mount form's -c or
// --config value), which is taken as the system gives it. The first word that is not is refused.
std::optional<CliExit> refuse_non_utf8(const std::vector<std::string>& rest, bool mount_form) {
  bool config_value = false;
  for (const std::string& word : rest) {
    const bool is_config_value = config_value;
    config_value = mount_form && (word == "-c" || word == "--config");
    if (is_config_value || base::is_valid_utf8(word)) continue;
    if (mount_form && (word.starts_with("--config=") || (word.starts_with("-c") && !word.starts_with("--")))) continue;
    return CliExit{2, "", fmt::format("error: invalid UTF-8 was detected in one or more arguments: {}\n",
                                      base::utf8_lossy(word))};
  }
  return std::nullopt;
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
  std::string program = args.empty() ? std::string{"qoz-fsp"}
                                     : std::filesystem::path(args[0]).filename().string();
  std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  // Only the first word selects a subcommand: once a mount-form argument has been given,
  // "unmount" is an ordinary value.
  if (!rest.empty() && rest.front() == "unmount") {
    rest.erase(rest.begin());
    if (auto refused = refuse_non_utf8(rest, false)) return *refused;
    return parse_unmount(program, std::move(rest));
  }
  // The help subcommand: the help of the command, or of the subcommand it names.
  if (!rest.empty() && rest.front() == "help") {
    if (rest.size() > 1 && rest[1] != "unmount") {
      return CliExit{2, "", fmt::format("error: unrecognized subcommand '{}'\n", base::utf8_lossy(rest[1]))};
    }
    if (rest.size() > 2) {
      return CliExit{2, "", fmt::format("error: unexpected argument '{}'\n", base::utf8_lossy(rest[2]))};
    }
    if (rest.size() == 2) return parse_unmount(program, {"--help"});
  }
  if (auto refused = refuse_non_utf8(rest, true)) return *refused;

  CLI::App app{"", program};
  app.footer("子命令：\n  unmount  正常卸载，等待写入提交与资源收尾完成。");
  std::string source_text;
  std::string mountpoint;
  std::string config;
  std::string options;
  bool foreground = false;
  bool worker = false;
  app.add_option("SOURCE", source_text, "QOZ 源：/qoz/<bucket>[:/prefix]，与 Linux FUSE 一致。")
      ->required()
      ->check(source_validator());
  app.add_option("MOUNTPOINT", mountpoint, "未占用的盘符，例如 Z:。")
      ->required()
      ->transform(drive_validator("<MOUNTPOINT>"));
  auto* config_opt =
      app.add_option("-c,--config", config,
                     "可选 TOML 配置文件路径；未提供时从 -o 和默认值获取配置。")
          ->option_text("CONFIG");
  auto* options_opt =
      app.add_option("-o,--options", options,
                     "挂载选项 key=value,...，覆盖 TOML；与 Linux 的 -o/--options 一致。")
          ->option_text("OPTIONS");
  app.add_flag("-f,--foreground", foreground,
                          "前台运行，按 Enter 正常卸载；默认后台运行。");
  app.add_flag("--background-worker", worker, "")->group("");
  int options_fd = -1;
  auto* options_fd_opt = app.add_option("--options-fd", options_fd, "")
                             ->group("")
                             ->check(CLI::Range(0, 1 << 20));
  if (rest.size() == 1 && rest.front() == "help") rest.front() = "--help";
  std::reverse(rest.begin(), rest.end());
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    return exit_of(app, e);
  }
  if (foreground && worker) {
    return CliExit{2, "", "参数冲突：--background-worker 不能与 --foreground 同时使用\n"};
  }
  Cli cli;
  cli.mount.source = *fs::parse_mount_source(source_text);
  cli.mount.mountpoint = mountpoint;
  if (config_opt->count() > 0) cli.mount.config = std::filesystem::path(config);
  if (options_opt->count() > 0) cli.mount.options = options;
  cli.mount.foreground = foreground;
  cli.mount.background_worker = worker;
  if (options_fd_opt->count() > 0) cli.options_fd = options_fd;
  return cli;
}

}  // namespace qoz::app
