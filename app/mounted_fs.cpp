#include "app/mounted_fs.hpp"

namespace qoz::app {

FileSystemFactory unavailable_file_system() {
  return [](const fs::FuseConfig&) -> std::expected<std::unique_ptr<MountedFileSystem>, AppError> {
    return std::unexpected(AppError::make(ErrorKind::other, "此版本尚未接入文件系统核心，无法挂载"));
  };
}

}  // namespace qoz::app
