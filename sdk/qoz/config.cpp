#include "sdk/qoz/config.hpp"

#include <fmt/format.h>

#include "base/build_platform.hpp"
#include "sdk/web_url/web_url.hpp"

namespace qoz::sdk {

void build_user_agent_qoz(QozClientConfig& c) {
  const bool no_identity =
      c.application_name.empty() && c.client_name.empty() && c.client_version.empty();
  const bool no_extras = !c.user_agent_extras || c.user_agent_extras->empty();
  if (no_identity && no_extras) {
    c.user_agent = fmt::format("qv-qoz-sdk/{} ({}/{})", kSdkVersion, base::build_os_name(),
                               base::build_arch_name());
    return;
  }
  auto or_undefined = [](const std::string& s) -> std::string_view {
    return s.empty() ? std::string_view("undefined") : std::string_view(s);
  };
  std::string ua = fmt::format("qv-qoz-sdk/{} ({}/{}) -- {}/{}/{}", kSdkVersion,
                               base::build_os_name(), base::build_arch_name(),
                               or_undefined(c.application_name), or_undefined(c.client_name),
                               or_undefined(c.client_version));
  if (c.user_agent_extras) {
    ua.push_back('(');
    bool first = true;
    for (const auto& [name, value] : *c.user_agent_extras) {  // std::map: byte order of names
      if (!first) ua.push_back(';');
      first = false;
      ua.append(name).append("/").append(value);
    }
    ua.push_back(')');
  }
  c.user_agent = std::move(ua);
}

QozResult<ParsedHost> parse_host_port(std::string_view text) {
  auto url = read_web_url_authority(text);
  if (!url) {
    return std::unexpected(
        client_error_with_cause("parse domain error", QozErrorCause::url_parse(std::string(url.error()))));
  }
  if (url->host.empty()) return std::unexpected(client_error("no host error"));
  ParsedHost out;
  out.scheme = std::move(url->scheme);
  if (url->port) out.port = *url->port;
  out.domain = url->port ? fmt::format("{}:{}", url->host, *url->port) : std::move(url->host);
  return out;
}

}  // namespace qoz::sdk
