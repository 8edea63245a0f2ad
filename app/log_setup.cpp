#include "app/log_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/log_filter.hpp"

namespace qoz::app {

std::expected<std::string, AppError> parse_log_level(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n\v\f");
  auto end = text.find_last_not_of(" \t\r\n\v\f");
  std::string level = begin == std::string_view::npos ? std::string{}
                                                      : std::string(text.substr(begin, end - begin + 1));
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
  if (from_env) return parse_log_level(*from_env);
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
  auto levels = resolve_levels(config, env);
  if (!levels) return std::unexpected(levels.error());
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

std::expected<base::log::LogOptions, AppError> log_options(const fs::FuseConfig& config,
                                                           bool foreground,
                                                           const platform::win::EnvLookup& env) {
  auto levels = resolve_levels(config, env);
  if (!levels) return std::unexpected(levels.error());
  base::log::LogOptions options;
  // Every other target (libraries, the directory-service SDK) reaches no file.
  options.directives = fmt::format("off,common={},audit={},qoz_fuse_lite={},qoz_fsp={}",
                                   levels->common, levels->audit, levels->core, levels->core);
  const std::uint64_t mib = 1ULL << 20;
  std::uint64_t max_bytes = config.log_max_file_size_mb > std::numeric_limits<std::uint64_t>::max() / mib
                                ? std::numeric_limits<std::uint64_t>::max()
                                : config.log_max_file_size_mb * mib;
  std::pair<const char*, const std::string*> targets[] = {{"common", &levels->common},
                                                          {"audit", &levels->audit},
                                                          {"qoz_fuse_lite", &levels->core},
                                                          {"qoz_fsp", &levels->core}};
  for (auto [target, level] : targets) {
    base::log::FileLog file;
    file.path = config.log_dir / fmt::format("{}.log", target);
    file.rotation = config.log_rotate_daily ? base::log::FileLog::Rotation::daily_or_size
                                            : base::log::FileLog::Rotation::by_size;
    file.max_bytes = max_bytes;
    file.max_files = static_cast<std::size_t>(config.log_max_file_number);
    file.directives = fmt::format("off,{}={}", target, *level);
    options.files.push_back(std::move(file));
  }
  options.to_stderr = foreground;
  if (foreground) {
    std::string console;
    if (config.log_level) {
      console = *parse_log_level(*config.log_level);
    } else if (auto filter_env = env("QOZ_LOG");
               filter_env && base::log::LevelFilter::parse(*filter_env)) {
      console = *filter_env;
    } else {
      console = "info";
    }
    if (!base::log::LevelFilter::parse(console)) {
      return std::unexpected(AppError::make(ErrorKind::invalid_input, "日志筛选配置无效"));
    }
    options.stderr_directives = console;
  }
  return options;
}

std::expected<base::log::LogGuard, AppError> init_mount_logging(const fs::FuseConfig& config,
                                                                bool foreground) {
  auto options = log_options(config, foreground, platform::win::process_env);
  if (!options) return std::unexpected(options.error());
  if (auto dir = ensure_log_dir(config.log_dir); !dir) return std::unexpected(dir.error());
  auto guard = base::log::init_logging(*options);
  if (!guard) {
    return std::unexpected(AppError::make(ErrorKind::other,
                                          "文件日志初始化失败，请检查日志目录及轮转文件权限"));
  }
  return std::move(*guard);
}

}  // namespace qoz::app
