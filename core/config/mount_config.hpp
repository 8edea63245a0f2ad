// load_mount_config: the mount command's source, drive, configuration file and -o items become
// one validated FuseConfig. Precedence, weakest first: defaults; values worked out at start
// (source, drive, default log folder, process identity); keys in the file; -o items.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/config/fuse_config.hpp"
#include "core/config/fuse_config_file.hpp"
#include "core/config/mount_source.hpp"
#include "core/fs_error.hpp"
#include "platform/io_error.hpp"
#include "platform/win/known_folders.hpp"

namespace qoz::fs {

// The parsed arguments of the mount command, as far as the configuration reads them.
struct MountArgs {
  std::optional<MountSource> source;
  std::optional<std::string> mountpoint;  // normalised drive, e.g. "Z:"
  std::optional<std::filesystem::path> config;
  std::optional<std::string> options;
  bool foreground = false;
  bool background_worker = false;
};

// An I/O-style error or an FsError; its display text is what the user sees.
class MountConfigError {
 public:
  MountConfigError(platform::IoError error) : value_(std::move(error)) {}  // NOLINT
  MountConfigError(FsError error) : value_(std::move(error)) {}            // NOLINT

  const platform::IoError* io() const noexcept { return std::get_if<platform::IoError>(&value_); }
  const FsError* fs() const noexcept { return std::get_if<FsError>(&value_); }
  std::string display() const;

 private:
  std::variant<platform::IoError, FsError> value_;
};

// What the loader reads of the process: environment, identity and current folder.
struct MountConfigEnvironment {
  platform::win::EnvLookup env;
  std::function<std::expected<std::pair<std::uint32_t, std::uint32_t>, platform::IoError>()>
      identity;
  std::function<std::expected<std::filesystem::path, platform::IoError>()> current_dir;
};
MountConfigEnvironment process_mount_config_environment();

// The local application-data folder joined with QozFsp, logs and the drive letter.
std::filesystem::path default_log_dir(const std::filesystem::path& app_data,
                                      std::string_view mountpoint);

// Reads a configuration file's text into a FuseConfigFile; a faulty text becomes the
// line-numbered invalid-input error.
std::expected<FuseConfigFile, platform::IoError> read_config_text(std::string_view text);

std::expected<FuseConfig, MountConfigError> load_mount_config(const MountArgs& args,
                                                              const MountConfigEnvironment& env);
std::expected<FuseConfig, MountConfigError> load_mount_config(const MountArgs& args);

}  // namespace qoz::fs
