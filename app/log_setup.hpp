// Logging of a mounting process: four rolling files in log_dir, one per target ("common",
// "audit", "qoz_fuse_lite", "qoz_fsp"), each at its own level, written by the SDK's logging
// service; in the foreground also stderr.
// Levels come from the configuration, else from NC_LOG_LEVEL, NC_AUDIT_LEVEL and
// QOZ_FUSE_LOG_LEVEL, else "info".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.hpp"
#include "core/config/fuse_config.hpp"
#include "platform/win/known_folders.hpp"
#include "sdk/qoz/logging.hpp"

namespace qoz::app {

// Trimmed and lower-cased: trace, debug, info, warn, error or off.
std::expected<std::string, AppError> parse_log_level(std::string_view text);
std::expected<std::string, AppError> resolve_log_level(const std::optional<std::string>& configured,
                                                       std::string_view env_name,
                                                       const platform::win::EnvLookup& env);
// The three levels a mount will use (the core's, the native client's, the audit's), checked and
// discarded.
std::expected<void, AppError> check_log_levels(const fs::FuseConfig& config,
                                               const platform::win::EnvLookup& env);
// Creates the folder and touches "startup.log" in it (a write-permission probe).
std::expected<void, AppError> ensure_log_dir(const std::filesystem::path& dir);

// What a mount hands to the SDK's logging service: one (target, level) pair per log file, first
// "common", then "audit", "qoz_fuse_lite" and "qoz_fsp"; the file limits; and in the foreground
// the console's filter and whether its levels are coloured (not when NO_COLOR is set non-empty).
struct MountLogPlan {
  std::vector<sdk::SdkLogTargetLevel> targets;
  std::uint64_t max_file_size = 0;  // bytes, saturating
  bool rotate_daily = true;
  std::uint64_t max_file_number = 0;
  std::optional<std::string> console_directives;  // foreground only
  bool console_colour = false;
};
std::expected<MountLogPlan, AppError> log_plan(const fs::FuseConfig& config, bool foreground,
                                               const platform::win::EnvLookup& env);

// Installs the process's logging once: levels checked, log_dir and "startup.log" probed, the
// console's filter built, then one file writer per target (files "<target>.<UTC date>.<n>.log";
// a full queue of a file drops lines rather than stall the thread that logs). Keep the guards
// until the mount has ended: dropping them writes out what is queued. A second installation fails.
std::expected<std::vector<sdk::SdkLogGuard>, AppError> init_mount_logging(const fs::FuseConfig& config,
                                                                          bool foreground);

}  // namespace qoz::app
