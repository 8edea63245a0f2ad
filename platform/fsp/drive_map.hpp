// Where a drive mounts on Linux. A drive name "Z:" (any letter, either case, an optional trailing
// "\" or "/") maps to the folder "<root>/Z", the letter upper-cased. The root is the absolute
// folder named by the environment variable QOZ_FSP_DRIVE_ROOT; without it, "/run/qoz-fsp/drives"
// for root and "qoz-fsp/drives" under the user's runtime folder ($XDG_RUNTIME_DIR), else under
// $HOME, for everyone else (places an ordinary user can create). An absolute folder ("/mnt/data")
// is taken as it stands.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/fsp/ntstatus.hpp"

namespace qoz::platform::fsp {

inline constexpr std::string_view kDefaultDriveRoot = "/run/qoz-fsp/drives";
inline constexpr const char* kDriveRootVariable = "QOZ_FSP_DRIVE_ROOT";

// The drive root without the variable: for root (`privileged`) the system folder; else under the
// runtime folder, else under the home folder (each used only when absolute), else the system
// folder.
std::string default_drive_root(bool privileged, const char* runtime_dir, const char* home);
// The drive root: the variable's value when set to an absolute folder, else the default for this
// process's user.
std::string drive_root_from_environment();

// The folder for a mount point text. Anything else than a drive name or an absolute folder
// (an empty text, "ZZ:", "C:\data", a relative path) is STATUS_OBJECT_NAME_INVALID.
std::expected<std::string, NTSTATUS> mount_folder_for(std::string_view mount_point,
                                                      std::string_view drive_root);

// Whether the mount point text is a drive name (so its folder may be created on demand).
bool is_drive_name(std::string_view mount_point) noexcept;

}  // namespace qoz::platform::fsp
