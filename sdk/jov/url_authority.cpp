#include "sdk/jov/url_authority.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <boost/url/ipv6_address.hpp>

#include "base/text.hpp"

namespace qoz::jov {

namespace {

constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kDomainCharacter = "invalid domain character";
constexpr std::string_view kIpv4 = "invalid IPv4 address";
constexpr std::string_view kIpv6 = "invalid IPv6 address";
constexpr std::string_view kPort = "invalid port number";

bool is_digits(std::string_view s) noexcept {
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && base::hex_digit_value(s[i + 1]) >= 0 && base::hex_digit_value(s[i + 2]) >= 0) {
      out += static_cast<char>(base::hex_digit_value(s[i + 1]) * 16 + base::hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_forbidden_domain_byte(unsigned char b) noexcept {
  if (b <= 0x20 || b == 0x7F) return true;
  switch (b) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
    case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::vector<std::string_view> split_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  return labels;
}

// A host whose last label is a number is an IPv4 address, in any of the standard's notations.
bool ends_in_a_number(std::string_view host) {
  const std::string_view last = split_labels(host).back();
  if (!last.empty() && is_digits(last)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char ch : last.substr(2)) {
      if (base::hex_digit_value(ch) < 0) return false;
    }
    return true;
  }
  return false;
}

// One part of an IPv4 host: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char ch : part) {
    const int d = base::hex_digit_value(ch);
    if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
    value = value * base + static_cast<unsigned>(d);
    if (value > 0xFFFFFFFFULL) value = 0x100000000ULL;  // too large either way; keeps the sum bounded
  }
  return value;
}

bool valid_ipv4(std::string_view host) {
  const std::vector<std::string_view> parts = split_labels(host);
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return false;
  }
  const std::uint64_t last_limit = 1ULL << (8 * (5 - numbers.size()));
  return numbers.back() < last_limit;
}

}  // namespace

std::optional<std::string_view> url_authority_error(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    const std::size_t colon = host.find(':', close == std::string_view::npos ? host.size() : close);
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (!host.ends_with(']')) return kIpv6;
    if (!boost::urls::parse_ipv6_address(host.substr(1, host.size() - 2))) return kIpv6;
  } else {
    if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (host.empty()) return kEmptyHost;
    const std::string decoded = percent_decode(host);
    for (char ch : decoded) {
      if (static_cast<unsigned char>(ch) >= 0x80) return std::nullopt;
    }
    for (char ch : decoded) {
      if (is_forbidden_domain_byte(static_cast<unsigned char>(ch))) return kDomainCharacter;
    }
    if (ends_in_a_number(decoded) && !valid_ipv4(decoded)) return kIpv4;
  }
  if (port) {
    if (!is_digits(*port)) return kPort;
    std::uint64_t value = 0;
    for (char ch : *port) {
      value = value * 10 + static_cast<unsigned>(ch - '0');
      if (value > 65535) return kPort;
    }
  }
  return std::nullopt;
}

}  // namespace qoz::jov
