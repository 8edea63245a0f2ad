#include "sdk/qoz/config.hpp"

#include <idn2.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/build_platform.hpp"
#include "base/text.hpp"
#include "sdk/qoz/internal/encoding.hpp"

namespace qoz::sdk {

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The characters a domain name may not hold once decoded: controls, space, DEL and the URL's own
// delimiters.
bool is_forbidden_in_domain(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// The host of a URL of the web schemes as a browser reads it: percent-decoded, and a name with
// letters outside ASCII mapped to its ASCII form ("bücher.example" is "xn--bcher-kva.example")
// by the international domain name rules (UTS #46, nontransitional). The URL comes back with that
// host in place, unchanged when its host is plain ASCII without escapes. A host that cannot be
// mapped, or that holds a forbidden character after decoding, gives the reason.
std::expected<std::string, std::string> with_ascii_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::string scheme = base::ascii_lower(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss" && scheme != "ftp") {
    return std::string(url);
  }
  const std::size_t authority_start = scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority_start), url.size());
  std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  const auto at = authority.rfind('@');
  const std::size_t host_start = authority_start + (at == std::string_view::npos ? 0 : at + 1);
  std::string_view host = url.substr(host_start, authority_end - host_start);
  if (host.starts_with('[')) return std::string(url);  // an IPv6 address
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  const bool plain = std::none_of(host.begin(), host.end(), [](char c) {
    return c == '%' || static_cast<unsigned char>(c) >= 0x80;
  });
  if (plain) return std::string(url);
  std::string decoded;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%' && i + 2 < host.size() && hex_value(host[i + 1]) >= 0 && hex_value(host[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex_value(host[i + 1]) * 16 + hex_value(host[i + 2])));
      i += 2;
    } else {
      decoded.push_back(host[i]);
    }
  }
  if (!base::is_valid_utf8(decoded)) return std::unexpected(std::string("invalid domain character"));
  std::string ascii;
  if (std::all_of(decoded.begin(), decoded.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    ascii = base::ascii_lower(decoded);
  } else {
    char* mapped = nullptr;
    const int rc = ::idn2_to_ascii_8z(decoded.c_str(), &mapped, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) return std::unexpected(std::string(::idn2_strerror_name(rc)));
    ascii = mapped;
    ::idn2_free(mapped);
  }
  // Decoding and mapping may bring in characters that end or split a host ("a%2Fb.example" or a
  // full-width solidus would read as host "a" and a path): such a host is refused, as a browser does.
  if (std::any_of(ascii.begin(), ascii.end(), is_forbidden_in_domain)) {
    return std::unexpected(std::string("invalid domain character"));
  }
  std::string out(url.substr(0, host_start));
  out += ascii;
  out += url.substr(host_start + host.size());
  return out;
}

}  // namespace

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
  auto mapped = with_ascii_host(text);
  if (!mapped) {
    return std::unexpected(client_error_with_cause("parse domain error", QozErrorCause::url_parse(mapped.error())));
  }
  const std::string_view url = *mapped;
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
