#include "app/log_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/log_filter.hpp"
#include "base/log_sink.hpp"
#include "base/text.hpp"

namespace qoz::app {

std::expected<std::string, AppError> parse_log_level(std::string_view text) {
  std::string level(base::trim_unicode_space(text));
  for (char& c : level) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 6> kLevels{"trace", "debug", "info",
                                                           "warn",  "error", "off"};
  if (std::find(kLevels.begin(), kLevels.end(), level) == kLevels.end()) {
    return std::unexpected(
        AppError::make(ErrorKind::invalid_input, "日志级别必须为 trace/debug/info/warn/error/off"));
  }
  return level;
}

std::expected<std::string, AppError> resolve_log_level(const std::optional<std::string>& configured,
                                                       std::string_view env_name,
                                                       const platform::win::EnvLookup& env) {
  auto from_env = env(env_name);
  if (configured) return parse_log_level(*configured);
  // A value that is not UTF-8 counts as unset.
  if (from_env && base::is_valid_utf8(*from_env)) return parse_log_level(*from_env);
  return std::string("info");
}

namespace {
struct Levels {
  std::string common, audit, core;
};
std::expected<Levels, AppError> resolve_levels(const fs::FuseConfig& config,
                                               const platform::win::EnvLookup& env) {
  auto common = resolve_log_level(config.nc_log_level, "NC_LOG_LEVEL", env);
  if (!common) return std::unexpected(common.error());
  auto audit = resolve_log_level(config.audit_log_level, "NC_AUDIT_LEVEL", env);
  if (!audit) return std::unexpected(audit.error());
  auto core = resolve_log_level(config.log_level, "QOZ_FUSE_LOG_LEVEL", env);
  if (!core) return std::unexpected(core.error());
  return Levels{*common, *audit, *core};
}
}  // namespace

std::expected<void, AppError> check_log_levels(const fs::FuseConfig& config,
                                               const platform::win::EnvLookup& env) {
  // The launcher's check: the core's level first, then the native client's and the audit's.
  for (const auto& [configured, env_name] :
       {std::pair{&config.log_level, "QOZ_FUSE_LOG_LEVEL"}, std::pair{&config.nc_log_level, "NC_LOG_LEVEL"},
        std::pair{&config.audit_log_level, "NC_AUDIT_LEVEL"}}) {
    if (auto level = resolve_log_level(*configured, env_name, env); !level) {
      return std::unexpected(level.error());
    }
  }
  return {};
}

std::expected<void, AppError> ensure_log_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(AppError::from_errno(ec.value()));
  int fd = ::open((dir / "startup.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(AppError::from_errno(errno));
  ::close(fd);
  return {};
}

namespace {

std::atomic<bool> g_logging_installed{false};

// The plan from levels already resolved: the files' limits and, in the foreground, the console.
std::expected<MountLogPlan, AppError> plan_with(const Levels& levels, const fs::FuseConfig& config,
                                                bool foreground, const platform::win::EnvLookup& env) {
  MountLogPlan plan;
  plan.targets = {{"common", levels.common},
                  {"audit", levels.audit},
                  {"qoz_fuse_lite", levels.core},
                  {"qoz_fsp", levels.core}};
  const std::uint64_t mib = 1ULL << 20;
  plan.max_file_size = config.log_max_file_size_mb > std::numeric_limits<std::uint64_t>::max() / mib
                           ? std::numeric_limits<std::uint64_t>::max()
                           : config.log_max_file_size_mb * mib;
  plan.rotate_daily = config.log_rotate_daily;
  plan.max_file_number = config.log_max_file_number;
  if (foreground) {
    std::string console;
    if (config.log_level) {
      auto level = parse_log_level(*config.log_level);
      if (!level) return std::unexpected(level.error());
      console = *level;
    } else if (auto filter_env = env("QOZ_LOG");
               filter_env && base::is_valid_utf8(*filter_env) && base::log::LevelFilter::parse(*filter_env)) {
      console = *filter_env;
    } else {
      console = "info";
    }
    if (!base::log::LevelFilter::parse(console)) {
      return std::unexpected(AppError::make(ErrorKind::invalid_input, "日志筛选配置无效"));
    }
    plan.console_directives = std::move(console);
    const auto no_color = env("NO_COLOR");
    plan.console_colour = !no_color || no_color->empty();
  }
  return plan;
}

}  // namespace

std::expected<MountLogPlan, AppError> log_plan(const fs::FuseConfig& config, bool foreground,
                                               const platform::win::EnvLookup& env) {
  auto levels = resolve_levels(config, env);
  if (!levels) return std::unexpected(levels.error());
  return plan_with(*levels, config, foreground, env);
}

std::expected<std::vector<sdk::SdkLogGuard>, AppError> init_mount_logging(const fs::FuseConfig& config,
                                                                          bool foreground) {
  // The levels are checked before anything is made on disk; the folder and "startup.log" then
  // before the console's filter and the files' limits.
  auto levels = resolve_levels(config, platform::win::process_env);
  if (!levels) return std::unexpected(levels.error());
  if (auto dir = ensure_log_dir(config.log_dir); !dir) return std::unexpected(dir.error());
  auto plan = plan_with(*levels, config, foreground, platform::win::process_env);
  if (!plan) return std::unexpected(plan.error());
  const AppError failed =
      AppError::make(ErrorKind::other, "文件日志初始化失败，请检查日志目录及轮转文件权限");
  if (g_logging_installed.exchange(true)) return std::unexpected(failed);
  try {
    std::shared_ptr<base::log::Sink> console;
    base::log::LevelFilter console_filter(base::log::Level::off);
    if (plan->console_directives) {
      console_filter = *base::log::LevelFilter::parse(*plan->console_directives);
      console = base::log::make_stderr_sink(console_filter, plan->console_colour);
    }
    std::vector<sdk::SdkLogTargetLevel> others(plan->targets.begin() + 1, plan->targets.end());
    auto guards = sdk::init_sdk_logging(plan->targets.front(), others, config.log_dir, plan->max_file_size,
                                        plan->rotate_daily, plan->max_file_number, std::move(console),
                                        console_filter);
    if (!guards) return std::unexpected(failed);
    return std::move(*guards);
  } catch (...) {
    return std::unexpected(failed);
  }
}

}  // namespace qoz::app
