#include "platform/fsp/drive_map.hpp"

#include <unistd.h>

#include <cstdlib>

namespace qoz::platform::fsp {
namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string without_trailing_slashes(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

bool absolute(const char* value) { return value != nullptr && value[0] == '/'; }

}  // namespace

std::string default_drive_root(bool privileged, const char* runtime_dir, const char* home) {
  if (privileged) return std::string(kDefaultDriveRoot);
  if (absolute(runtime_dir)) return without_trailing_slashes(runtime_dir) + "/qoz-fsp/drives";
  if (absolute(home)) return without_trailing_slashes(home) + "/qoz-fsp/drives";
  return std::string(kDefaultDriveRoot);
}

std::string drive_root_from_environment() {
  const char* value = std::getenv(kDriveRootVariable);
  if (absolute(value)) return without_trailing_slashes(value);
  return default_drive_root(::geteuid() == 0, std::getenv("XDG_RUNTIME_DIR"), std::getenv("HOME"));
}

bool is_drive_name(std::string_view mount_point) noexcept {
  if (mount_point.size() < 2 || mount_point.size() > 3) return false;
  if (!ascii_letter(mount_point[0]) || mount_point[1] != ':') return false;
  return mount_point.size() == 2 || mount_point[2] == '\\' || mount_point[2] == '/';
}

std::expected<std::string, NTSTATUS> mount_folder_for(std::string_view mount_point,
                                                      std::string_view drive_root) {
  if (is_drive_name(mount_point)) {
    char letter = mount_point[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    std::string folder(drive_root);
    if (folder.empty() || folder.back() != '/') folder += '/';
    folder += letter;
    return folder;
  }
  if (!mount_point.empty() && mount_point.front() == '/' &&
      mount_point.find('\0') == std::string_view::npos) {
    std::string folder(mount_point);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
  }
  return std::unexpected(STATUS_OBJECT_NAME_INVALID);
}

}  // namespace qoz::platform::fsp
