// Logging of a mounting process: four rolling files in log_dir, one per target ("common",
// "audit", "qoz_fuse_lite", "qoz_fsp"), each at its own level; in the foreground also stderr.
// Levels come from the configuration, else from NC_LOG_LEVEL, NC_AUDIT_LEVEL and
// QOZ_FUSE_LOG_LEVEL, else "info".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.hpp"
#include "base/log_setup.hpp"
#include "core/config/fuse_config.hpp"
#include "platform/win/known_folders.hpp"

namespace qoz::app {

// Trimmed and lower-cased: trace, debug, info, warn, error or off.
std::expected<std::string, AppError> parse_log_level(std::string_view text);
std::expected<std::string, AppError> resolve_log_level(const std::optional<std::string>& configured,
                                                       std::string_view env_name,
                                                       const platform::win::EnvLookup& env);
// The three levels a mount will use, checked and discarded.
std::expected<void, AppError> check_log_levels(const fs::FuseConfig& config,
                                               const platform::win::EnvLookup& env);
// Creates the folder and touches "startup.log" in it (a write-permission probe).
std::expected<void, AppError> ensure_log_dir(const std::filesystem::path& dir);

// The files to write and the process filter, without installing anything.
std::expected<base::log::LogOptions, AppError> log_options(const fs::FuseConfig& config,
                                                           bool foreground,
                                                           const platform::win::EnvLookup& env);
std::expected<base::log::LogGuard, AppError> init_mount_logging(const fs::FuseConfig& config,
                                                                bool foreground);

}  // namespace qoz::app
