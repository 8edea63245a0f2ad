#include "sdk/jov/config.hpp"

#include <fmt/format.h>

#include "base/build_platform.hpp"

namespace qoz::jov {

namespace {
std::string_view or_undefined(const std::string& part) {
  return part.empty() ? std::string_view("UNDEFINED") : std::string_view(part);
}
}  // namespace

JovConfig build_user_agent(JovConfig config) {
  if (!config.user_agent.empty()) return config;
  std::string ua = fmt::format("{}/{} ({}/{})", kSdkName, kSdkVersion, base::build_os_name(),
                               base::build_arch_name());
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
