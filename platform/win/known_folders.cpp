#include "platform/win/known_folders.hpp"

#include <cstdlib>
#include <system_error>

namespace qoz::platform::win {

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path system_temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec || dir.empty()) return "/tmp";
  return dir;
}

std::filesystem::path local_app_data_dir(const EnvLookup& env) {
  if (auto value = env("LOCALAPPDATA")) return std::filesystem::path(*value);
  if (auto value = env("XDG_STATE_HOME"); value && !value->empty()) {
    return std::filesystem::path(*value);
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "state";
  }
  return system_temp_dir();
}

}  // namespace qoz::platform::win
