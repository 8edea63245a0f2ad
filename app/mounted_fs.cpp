#include "app/mounted_fs.hpp"

#include <fmt/format.h>

#include "app/surface/file_system_host.hpp"
#include "core/bridge/blocking_entry.hpp"
#include "core/bridge/new_nc_bridge.hpp"

namespace qoz::app {

FileSystemFactory unavailable_file_system() {
  return [](const fs::FuseConfig&) -> std::expected<std::unique_ptr<MountedFileSystem>, AppError> {
    return std::unexpected(AppError::make(ErrorKind::other, "此版本尚未接入文件系统核心，无法挂载"));
  };
}

namespace {

// The two refusals a user meets at start say what to check; others keep the core's text.
std::string unreachable_text(const fs::FsError& error) {
  constexpr std::int32_t kNotFound = 2, kAccessDenied = 13;
  std::string detail = error.display();
  if (error.is_errno() && error.number() == kNotFound) detail = "the bucket, prefix or space does not exist";
  if (error.is_errno() && error.number() == kAccessDenied) detail = "access denied (check the keys and region)";
  return fmt::format("存储不可访问：{}", detail);
}

template <class T>
std::expected<void, std::string> reached(std::expected<std::expected<T, fs::FsError>, fs::FsError> answer) {
  if (!answer) return std::unexpected(unreachable_text(answer.error()));
  if (!*answer) return std::unexpected(unreachable_text(answer->error()));
  return {};
}

}  // namespace

std::expected<void, std::string> check_storage_reachable(fs::bridge::NCBridge& bridge, bool instance_root) {
  // An instance's root is its list of spaces, not a key of one space.
  if (instance_root) {
    const fs::ContextCapture outside_requests(fs::RequestContextPtr{});
    return reached(fs::bridge::block_on_runtime(bridge.runtime(), bridge.bridge_list_directory("", outside_requests)));
  }
  return reached(fs::bridge::block_on_runtime(bridge.runtime(), bridge.list_objects(bridge.root_key(), 1)));
}

FileSystemFactory mount_file_system() {
  // The storage is asked for one key below the mount's root before anything is mounted, so that
  // wrong credentials, a missing bucket or an unreachable endpoint end the start with the
  // service's error instead of a mount whose every request fails.
  return surface::surface_file_system(
      [](const fs::FuseConfig& config) -> std::expected<std::shared_ptr<fs::bridge::NCBridge>, std::string> {
        auto bridge = fs::bridge::make_mount_bridge(config);
        if (!bridge) return bridge;
        auto split = fs::split_instance_space(config);
        const bool instance_root = split && std::holds_alternative<fs::InstanceSpace>(*split) &&
                                   !std::get<fs::InstanceSpace>(*split).space;
        if (auto reachable = check_storage_reachable(**bridge, instance_root); !reachable) {
          (*bridge)->shutdown();
          return std::unexpected(reachable.error());
        }
        return bridge;
      });
}

}  // namespace qoz::app
