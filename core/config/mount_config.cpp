#include "core/config/mount_config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "core/config/apply_config.hpp"
#include "core/config/fuse_config_file.hpp"
#include "core/config/mount_options.hpp"
#include "core/config/process_identity.hpp"
#include "core/config/validate_config.hpp"

namespace qoz::fs {
namespace {

using platform::IoError;

// Reads a whole file; every open or read failure (a folder included) is the system's error.
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  const base::UniqueFd file(fd);
  std::string text;
  char chunk[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(IoError::invalid_data("stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace

std::string MountConfigError::display() const {
  if (const auto* e = io()) return e->display();
  return fs()->display();
}

MountConfigEnvironment process_mount_config_environment() {
  MountConfigEnvironment env;
  env.env = platform::win::process_env;
  env.identity = [] { return current_process_identity(); };
  env.current_dir = []() -> std::expected<std::filesystem::path, IoError> {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    return dir;
  };
  return env;
}

std::filesystem::path default_log_dir(const std::filesystem::path& app_data,
                                      std::string_view mountpoint) {
  const std::string letter = mountpoint.empty() ? std::string() : std::string(1, mountpoint[0]);
  return app_data / "QozFsp" / "logs" / letter;
}

std::expected<FuseConfigFile, IoError> read_config_text(std::string_view text) {
  auto file = parse_fuse_config_file(text);
  if (!file) {
    const std::uint32_t line = file.error().line.value_or(1);
    return std::unexpected(IoError::invalid_input(fmt::format(
        "配置文件第 {} 行附近的 TOML 格式或字段类型无效，请检查配置", line == 0 ? 1 : line)));
  }
  return *std::move(file);
}

std::expected<FuseConfig, MountConfigError> load_mount_config(const MountArgs& args,
                                                              const MountConfigEnvironment& env) {
  FuseConfigFile file;
  if (args.config) {
    auto text = read_text_file(*args.config);
    if (!text) return std::unexpected(text.error());
    auto parsed = read_config_text(*text);
    if (!parsed) return std::unexpected(parsed.error());
    file = *std::move(parsed);
  }
  if (!args.mountpoint) return std::unexpected(IoError::invalid_input("缺少 MOUNTPOINT 盘符"));
  if (!args.source) return std::unexpected(IoError::invalid_input("缺少 SOURCE 挂载源"));

  const auto log_dir =
      default_log_dir(platform::win::local_app_data_dir(env.env), *args.mountpoint);
  const auto identity = env.identity();
  if (!identity) return std::unexpected(identity.error());

  FuseConfig config = default_fuse_config();
  config.bucket = args.source->bucket;
  config.prefix = args.source->prefix;
  config.mountpoint = *args.mountpoint;
  config.log_dir = log_dir;
  config.uid = identity->first;
  config.gid = identity->second;

  if (auto applied = apply_config_file(config, std::move(file)); !applied) {
    return std::unexpected(applied.error());
  }
  if (args.options) {
    if (auto applied = filter_windows_options(config, *args.options); !applied) {
      return std::unexpected(applied.error());
    }
  }
  if (!config.log_dir.is_absolute()) {
    auto cwd = env.current_dir();
    if (!cwd) return std::unexpected(cwd.error());
    config.log_dir = *cwd / config.log_dir;
  }
  if (auto valid = validate_config(config); !valid) return std::unexpected(valid.error());
  return config;
}

std::expected<FuseConfig, MountConfigError> load_mount_config(const MountArgs& args) {
  return load_mount_config(args, process_mount_config_environment());
}

}  // namespace qoz::fs
