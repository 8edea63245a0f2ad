// The user's local application-data folder and the system's temporary folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qoz::platform::win {

// Reads one environment variable; absent when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::optional<std::string> process_env(std::string_view name);

// The system's temporary folder ($TMPDIR, else /tmp).
std::filesystem::path system_temp_dir();

// The local application-data folder: LOCALAPPDATA when set (even when empty), else
// XDG_STATE_HOME when set and not empty, else $HOME/.local/state when HOME is set and not empty,
// else the system's temporary folder.
std::filesystem::path local_app_data_dir(const EnvLookup& env);

}  // namespace qoz::platform::win
