#include "sdk/qoz/config.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/build_platform.hpp"
#include "sdk/qoz/internal/encoding.hpp"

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

QozResult<ParsedHost> parse_host_port(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) {
    return std::unexpected(client_error_with_cause(
        "parse domain error", QozErrorCause::url_parse(parsed.error().message())));
  }
  const auto& u = *parsed;
  ParsedHost out;
  out.scheme = unicode_lower(u.scheme());
  // A URL of the web schemes cannot be written without a host: "https://:8080" does not parse.
  const bool web_scheme = out.scheme == "http" || out.scheme == "https" || out.scheme == "ws" ||
                          out.scheme == "wss" || out.scheme == "ftp";
  if (web_scheme && u.has_authority() && u.encoded_host().empty()) {
    return std::unexpected(
        client_error_with_cause("parse domain error", QozErrorCause::url_parse("empty host")));
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return std::unexpected(client_error("no host error"));
  }
  std::string host = unicode_lower(std::string(u.encoded_host()));
  if (host.find_first_of(" \t\r\n") != std::string::npos) {
    return std::unexpected(client_error_with_cause(
        "parse domain error", QozErrorCause::url_parse("invalid domain character")));
  }
  std::optional<std::int64_t> port;
  if (u.has_port()) {
    const std::string_view p = u.port();
    auto value = parse_decimal_u64(p);
    if (p.empty()) {
      port.reset();
    } else if (!value || *value > 65535 || p.front() == '+') {
      return std::unexpected(client_error_with_cause(
          "parse domain error", QozErrorCause::url_parse("invalid port number")));
    } else {
      port = static_cast<std::int64_t>(*value);
    }
  }
  const std::int64_t default_port = out.scheme == "https" ? 443 : out.scheme == "http" ? 80 : -1;
  if (port && *port == default_port) port.reset();
  out.port = port;
  out.domain = port ? fmt::format("{}:{}", host, *port) : host;
  return out;
}

}  // namespace qoz::sdk
