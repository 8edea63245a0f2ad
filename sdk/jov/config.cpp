#include "sdk/jov/config.hpp"

#include <fmt/format.h>

namespace qoz::jov {

std::string_view build_os_word() noexcept {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view build_arch_word() noexcept {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#else
  return "unknown";
#endif
}

namespace {
std::string_view or_undefined(const std::string& part) {
  return part.empty() ? std::string_view("UNDEFINED") : std::string_view(part);
}
}  // namespace

JovConfig build_user_agent(JovConfig config) {
  if (!config.user_agent.empty()) return config;
  std::string ua = fmt::format("{}/{} ({}/{})", kSdkName, kSdkVersion, build_os_word(), build_arch_word());
  const bool identity_empty =
      config.app_name.empty() && config.client_name.empty() && config.client_version.empty();
  if (!identity_empty || !config.user_agent_extras.empty()) {
    ua += fmt::format(" -- {}/{}/{}", or_undefined(config.app_name), or_undefined(config.client_name),
                      or_undefined(config.client_version));
  }
  if (!config.user_agent_extras.empty()) {
    ua += '(';
    bool first = true;
    for (const auto& [key, value] : config.user_agent_extras) {
      if (!first) ua += ';';
      first = false;
      ua += key;
      ua += '/';
      ua += value;
    }
    ua += ')';
  }
  config.user_agent = std::move(ua);
  return config;
}

JovConfig add_user_agent_extra(JovConfig config, std::string key, std::string value) {
  config.user_agent_extras.insert_or_assign(std::move(key), std::move(value));
  return config;
}

}  // namespace qoz::jov
