// Where a drive mounts on Linux. A drive name "Z:" (any letter, either case, an optional trailing
// "\" or "/") maps to the folder "<root>/Z", the letter upper-cased. The root is
// "/run/qoz-fsp/drives" unless the environment variable QOZ_FSP_DRIVE_ROOT names an absolute
// folder. An absolute folder ("/mnt/data") is taken as it stands.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/fsp/ntstatus.hpp"

namespace qoz::platform::fsp {

inline constexpr std::string_view kDefaultDriveRoot = "/run/qoz-fsp/drives";
inline constexpr const char* kDriveRootVariable = "QOZ_FSP_DRIVE_ROOT";

// The drive root: the variable's value when set to an absolute folder, else the default.
std::string drive_root_from_environment();

// The folder for a mount point text. Anything else than a drive name or an absolute folder
// (an empty text, "ZZ:", "C:\data", a relative path) is STATUS_OBJECT_NAME_INVALID.
std::expected<std::string, NTSTATUS> mount_folder_for(std::string_view mount_point,
                                                      std::string_view drive_root);

// Whether the mount point text is a drive name (so its folder may be created on demand).
bool is_drive_name(std::string_view mount_point) noexcept;

}  // namespace qoz::platform::fsp
