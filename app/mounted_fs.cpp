#include "app/mounted_fs.hpp"

#include "app/surface/file_system_host.hpp"
#include "core/bridge/new_nc_bridge.hpp"

namespace qoz::app {

FileSystemFactory unavailable_file_system() {
  return [](const fs::FuseConfig&) -> std::expected<std::unique_ptr<MountedFileSystem>, AppError> {
    return std::unexpected(AppError::make(ErrorKind::other, "此版本尚未接入文件系统核心，无法挂载"));
  };
}

FileSystemFactory mount_file_system() { return surface::surface_file_system(fs::bridge::make_mount_bridge); }

}  // namespace qoz::app
