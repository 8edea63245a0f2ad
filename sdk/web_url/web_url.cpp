#include "sdk/web_url/web_url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <vector>

#include <boost/url/ipv6_address.hpp>
#include <fmt/format.h>

#include "base/text.hpp"

namespace qoz::sdk {

namespace web_url {
namespace {

constexpr std::string_view kRelativeUrl = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kIdnaError = "invalid international domain name";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";

using HostResult = std::expected<std::string, std::string_view>;

bool is_alpha(int c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) noexcept { return default_port(scheme) || scheme == "file"; }

bool is_forbidden_host_code_point(char c) noexcept {
  return c == '\0' || c == '\t' || c == '\n' || c == '\r' ||
         std::string_view(" #/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// Forbidden in a domain once mapped: what a host may not hold at all, the other controls, "%" and
// DEL. Decoding and mapping can bring these in ("a%2Fb", a full-width solidus), and a host holding
// one would read as another host and a path.
bool is_forbidden_domain_code_point(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u <= 0x1f || c == '%' || u == 0x7f;
}

std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// "%XX" becomes its byte; any other "%" stays.
std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int high = i + 2 < text.size() ? base::hex_digit_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? base::hex_digit_value(text[i + 2]) : -1;
    if (text[i] == '%' && high >= 0 && low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// ---- IPv4 ----

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal; "0x" alone is 0. Values
// saturate above 2^32, which every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) noexcept {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && (part.starts_with("0x") || part.starts_with("0X"))) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part.front() == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kCeiling = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = radix == 16 ? base::hex_digit_value(c) : is_digit(c) ? c - '0' : -1;
    if (d < 0 || d >= radix) return std::nullopt;
    value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d), kCeiling);
  }
  return value;
}

// Whether the last label (a trailing dot aside) is a number: such a host must be an IPv4 address.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_on_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_on_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes the others left: below 256^(5 - count).
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

// ---- IPv6 ----

using Ipv6 = std::array<std::uint16_t, 8>;

// An IPv6 address by the URI grammar (hex pieces, one "::", an IPv4 tail), which the URL rules
// accept alike; its eight pieces.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  auto parsed = boost::urls::parse_ipv6_address(in);
  if (!parsed) return std::nullopt;
  const auto bytes = parsed->to_bytes();
  Ipv6 address{};
  for (std::size_t i = 0; i < address.size(); ++i) {
    address[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  return address;
}

// Lower-case hex pieces; the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const Ipv6& a) {
  int compress = -1;
  int longest = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > longest) {
      compress = i;
      longest = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += longest - 1;
      continue;
    }
    out += fmt::format("{:x}", a[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- domains ----

// UTS #46 as the URL rules use it: nontransitional, joiners and bidirectional text checked, the
// STD3 character rules, the hyphen rules and the DNS length limits off. Immutable once built, and
// safe to use from any thread.
const UIDNA* name_mapper() {
  struct Close {
    void operator()(UIDNA* p) const noexcept { uidna_close(p); }
  };
  static const std::unique_ptr<UIDNA, Close> mapper = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    return std::unique_ptr<UIDNA, Close>(U_SUCCESS(status) ? p : nullptr);
  }();
  return mapper.get();
}

constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

HostResult domain_to_ascii(std::string_view domain) {
  const UIDNA* mapper = name_mapper();
  if (mapper == nullptr || domain.size() > INT32_MAX / 4) return std::unexpected(kIdnaError);
  std::string out(domain.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(mapper, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::unexpected(kIdnaError);
    out.resize(static_cast<std::size_t>(length));
    if (out.empty()) return std::unexpected(kEmptyHost);
    return out;
  }
  return std::unexpected(kIdnaError);
}

// The host of a URL of another scheme: kept as written, controls and bytes outside ASCII
// percent-encoded.
HostResult parse_opaque_host(std::string_view input) {
  if (std::any_of(input.begin(), input.end(), is_forbidden_host_code_point)) {
    return std::unexpected(kInvalidDomainCharacter);
  }
  std::string out;
  for (char c : input) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x1f || u >= 0x7f) {
      out += fmt::format("%{:02X}", u);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

HostResult parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::unexpected(kInvalidIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(kInvalidIpv6);
    return serialize_ipv6(*address);
  }
  if (!special) return parse_opaque_host(input);
  auto ascii = domain_to_ascii(percent_decode_bytes(input));
  if (!ascii) return ascii;
  if (std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_code_point)) {
    return std::unexpected(kInvalidDomainCharacter);
  }
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(kInvalidIpv4);
    return serialize_ipv4(*v4);
  }
  return ascii;
}

bool is_windows_drive_letter(std::string_view text) noexcept {
  return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

// The URL rules' percent-encode sets: every control, space and byte outside ASCII, and the
// characters of each part's own set.
constexpr std::string_view kFragmentSet = "\"<>`";
constexpr std::string_view kQuerySet = "\"#<>";
constexpr std::string_view kSpecialQuerySet = "\"#<>'";
constexpr std::string_view kPathSet = "\"#<>?`{}";
constexpr std::string_view kUserinfoSet = "\"#<>?`{}/:;=@[\\]^|";

void append_encoded(std::string& out, std::string_view text, std::string_view set) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || set.find(c) != std::string_view::npos) {
      out += fmt::format("%{:02X}", u);
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace
}  // namespace web_url

std::string web_url_text(const WebUrlAuthority& url) {
  using namespace web_url;
  const bool special = is_special(url.scheme);
  std::string out = url.scheme + ":";
  if (url.has_authority) {
    out += "//";
    if (!url.userinfo.empty()) {
      const std::string_view userinfo = url.userinfo;
      const auto colon = userinfo.find(':');
      append_encoded(out, userinfo.substr(0, colon), kUserinfoSet);
      if (colon != std::string_view::npos) {
        out.push_back(':');
        append_encoded(out, userinfo.substr(colon + 1), kUserinfoSet);
      }
      out.push_back('@');
    }
    out += url.host;
    if (url.port) out += fmt::format(":{}", *url.port);
  }
  const std::string_view rest = url.rest;
  const auto hash = rest.find('#');
  const std::string_view before_fragment = rest.substr(0, hash);
  const auto question = before_fragment.find('?');
  std::string path(before_fragment.substr(0, question));
  if (special) std::replace(path.begin(), path.end(), '\\', '/');
  if (url.has_authority || path.starts_with('/')) {
    append_encoded(out, path, kPathSet);
  } else {
    // An opaque path ("urn:x"): only controls and bytes outside ASCII are encoded, and a space
    // right before the query or the fragment.
    const bool followed = question != std::string_view::npos || hash != std::string_view::npos;
    for (std::size_t i = 0; i < path.size(); ++i) {
      const auto u = static_cast<unsigned char>(path[i]);
      if (u < 0x20 || u >= 0x7f || (u == ' ' && followed && i + 1 == path.size())) {
        out += fmt::format("%{:02X}", u);
      } else {
        out.push_back(path[i]);
      }
    }
  }
  if (question != std::string_view::npos) {
    out.push_back('?');
    append_encoded(out, before_fragment.substr(question + 1), special ? kSpecialQuerySet : kQuerySet);
  }
  if (hash != std::string_view::npos) {
    out.push_back('#');
    append_encoded(out, rest.substr(hash + 1), kFragmentSet);
  }
  return out;
}

std::expected<WebUrlAuthority, std::string_view> read_web_url_authority(std::string_view raw) {
  using namespace web_url;
  std::size_t begin = 0;
  std::size_t end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string input;
  input.reserve(end - begin);
  for (char c : raw.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  if (input.empty() || !is_alpha(input.front())) return std::unexpected(kRelativeUrl);
  std::size_t colon = 1;
  while (colon < input.size() &&
         (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' || input[colon] == '-' ||
          input[colon] == '.')) {
    ++colon;
  }
  if (colon == input.size() || input[colon] != ':') return std::unexpected(kRelativeUrl);
  WebUrlAuthority out;
  out.scheme = base::ascii_lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = is_special(out.scheme);
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  if (out.scheme == "file") {
    // "file://host/path": no user, no port; a drive letter or "localhost" is no host. The path
    // always starts with "/" ("file:x" is "file:///x").
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      const std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
      if (!host.empty() && !is_windows_drive_letter(host)) {
        auto parsed = parse_host(host, true);
        if (!parsed) return std::unexpected(parsed.error());
        if (*parsed != "localhost") out.host = std::move(*parsed);
        rest.remove_prefix(host.size());
      }
    }
    if (rest.empty() || !is_slash(rest.front())) out.rest = "/";
    out.rest.append(rest);
    return out;
  }
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (!rest.starts_with("//")) {
    out.has_authority = false;  // a path, no authority
    out.rest = std::string(rest);
    return out;
  } else {
    rest.remove_prefix(2);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
  out.rest = std::string(rest.substr(authority.size()));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::unexpected(kEmptyHost);
  }
  // The port starts at the first ":" outside brackets.
  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    const char c = authority[i];
    if (c == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
  }
  const std::string_view host_text = authority.substr(0, port_colon);
  if (host_text.empty()) {
    if (port_colon != std::string_view::npos || special) return std::unexpected(kEmptyHost);
    return out;
  }
  auto host = parse_host(host_text, special);
  if (!host) return std::unexpected(host.error());
  out.host = std::move(*host);
  if (port_colon != std::string_view::npos) {
    const std::string_view port_text = authority.substr(port_colon + 1);
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return std::unexpected(kInvalidPort);
        port = std::min<std::uint32_t>(port * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
      }
      if (port > 65535) return std::unexpected(kInvalidPort);
      if (default_port(out.scheme) != port) out.port = static_cast<std::uint16_t>(port);
    }
  }
  return out;
}

}  // namespace qoz::sdk
