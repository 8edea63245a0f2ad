#include "sdk/qoz/internal/encoding.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cwctype>
#include <limits>

#include <locale.h>

#include <fmt/format.h>

#include "base/crc.hpp"
#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "sdk/qoz/constant.hpp"

namespace qoz::sdk {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The code point at s[i] and its length; a byte that starts no valid sequence reads as U+FFFD
// of length 1.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) noexcept {
  char32_t cp = 0;
  const std::size_t len = base::decode_utf8(s, i, cp);
  if (len == 0) return {0xFFFD, 1};
  return {cp, len};
}

QozError parse_value_error(std::string_view text) {
  return client_error(fmt::format("parse value error with input {}", text));
}

QozError date_error(std::string_view text, std::string_view kind) {
  return client_error_with_cause(fmt::format("parse date time error with input {}", text),
                                 QozErrorCause::date_time_parse(std::string(kind)));
}

// RFC 2822 allows what the HTTP-date reader leaves out: a time of day without seconds and the
// obsolete zone names (UT, the North American zones, and the single military letters, which
// RFC 2822 says to take as -0000). Rewrites those into the form the reader takes.
std::optional<std::string> rfc2822_obsolete_forms(std::string_view text) {
  text = base::trim_blanks_and_tabs(text);
  const auto zone_start = text.rfind(' ');
  if (zone_start == std::string_view::npos) return std::nullopt;
  std::string zone = base::ascii_upper(text.substr(zone_start + 1));
  std::string_view head = base::trim_blanks_and_tabs(text.substr(0, zone_start));
  static constexpr std::pair<std::string_view, std::string_view> kZones[] = {
      {"UT", "+0000"},  {"GMT", "+0000"}, {"EST", "-0500"}, {"EDT", "-0400"}, {"CST", "-0600"},
      {"CDT", "-0500"}, {"MST", "-0700"}, {"MDT", "-0600"}, {"PST", "-0800"}, {"PDT", "-0700"}};
  bool changed = false;
  for (const auto& [name, offset] : kZones) {
    if (zone == name) {
      zone = offset;
      changed = true;
      break;
    }
  }
  if (!changed && zone.size() == 1 && zone[0] >= 'A' && zone[0] <= 'Z' && zone[0] != 'J') {
    zone = "+0000";
    changed = true;
  }
  std::string out(head);
  const auto time_start = head.rfind(' ');
  const std::string_view time = time_start == std::string_view::npos ? head : head.substr(time_start + 1);
  if (time.size() == 5 && time[2] == ':') {
    out += ":00";
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.push_back(' ');
  out += zone;
  return out;
}

}  // namespace

std::string uri_encode(std::string_view text, std::string_view keep) {
  std::string out;
  if (text.empty()) return out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || (c < 0x80 && keep.find(ch) != std::string_view::npos)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    }
  }
  return out;
}

std::string encode_header_value(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = code_point_at(text, i);
    if (is_cjk_ideograph(cp)) {
      for (std::size_t k = 0; k < len; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        out.push_back('%');
        out.push_back(kHexUpper[c >> 4]);
        out.push_back(kHexUpper[c & 0xF]);
      }
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string hex_sha256(std::string_view data) { return base::hex_lower(base::sha256(data)); }

std::uint64_t crc64_combine(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2) noexcept {
  if (len2 == 0) return crc1;
  return base::crc64_combine(crc1, crc2, len2);
}

QozResult<std::optional<UtcTime>> parse_rfc3339_date(std::string_view text) {
  if (text.empty()) return std::optional<UtcTime>{};
  // Any number of fraction digits may follow the seconds; digits past the nanosecond are dropped.
  std::size_t fraction_end = 0;
  if (text.size() > 20 && text[19] == '.') {
    fraction_end = 20;
    while (fraction_end < text.size() && text[fraction_end] >= '0' && text[fraction_end] <= '9') ++fraction_end;
  }
  const bool lower_t = text.size() > 10 && (text[10] == 't' || text[10] == ' ');
  // The common form needs no rewriting and is parsed where it lies (a listing has one per entry).
  std::string normalized;
  if (lower_t || text.back() == 'z' || fraction_end > 29) {
    normalized.assign(text);
    if (lower_t) normalized[10] = 'T';
    if (normalized.back() == 'z') normalized.back() = 'Z';
    if (fraction_end > 29) normalized.erase(29, fraction_end - 29);
  }
  auto parsed = base::parse_rfc3339(normalized.empty() ? text : std::string_view(normalized));
  if (!parsed) return std::unexpected(date_error(text, "input is not a valid RFC 3339 date-time"));
  return std::optional<UtcTime>{std::chrono::time_point_cast<std::chrono::nanoseconds>(*parsed)};
}

QozResult<std::optional<UtcTime>> parse_http_date(std::string_view text) {
  if (text.empty()) return std::optional<UtcTime>{};
  auto parsed = base::parse_http_date(text);
  if (!parsed) {
    if (auto rewritten = rfc2822_obsolete_forms(text)) parsed = base::parse_http_date(*rewritten);
  }
  if (!parsed) return std::unexpected(date_error(text, "input is not a valid RFC 2822 date-time"));
  return std::optional<UtcTime>{std::chrono::time_point_cast<std::chrono::nanoseconds>(*parsed)};
}

QozResult<std::optional<HttpDate>> parse_http_date_seconds(std::string_view text) {
  if (text.empty()) return std::optional<HttpDate>{};
  auto parsed = base::parse_http_date_seconds(text);
  if (!parsed) {
    if (auto rewritten = rfc2822_obsolete_forms(text)) parsed = base::parse_http_date_seconds(*rewritten);
  }
  if (!parsed) return std::unexpected(date_error(text, "input is not a valid RFC 2822 date-time"));
  return std::optional<HttpDate>{*parsed};
}

std::string header_value_to_string(std::string_view value) {
  return base::is_header_text(value) ? std::string(value) : std::string();
}

std::string_view get_header_str(std::span<const http::Header> headers,
                                std::string_view name) noexcept {
  for (const auto& h : headers) {
    if (base::iequals_ascii(h.name, name)) return base::is_header_text(h.value) ? std::string_view(h.value) : std::string_view();
  }
  return {};
}

std::string get_header_string(std::span<const http::Header> headers, std::string_view name) {
  return std::string(get_header_str(headers, name));
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

QozResult<std::uint64_t> get_header_u64(std::span<const http::Header> headers,
                                        std::string_view name, std::uint64_t fallback) {
  const std::string_view text = base::trim_blanks_and_tabs(get_header_str(headers, name));
  if (text.empty()) return fallback;
  auto v = parse_decimal_u64(text);
  if (!v) return std::unexpected(parse_value_error(text));
  return *v;
}

QozResult<std::int64_t> get_header_i64(std::span<const http::Header> headers,
                                       std::string_view name, std::int64_t fallback) {
  const std::string_view text = base::trim_blanks_and_tabs(get_header_str(headers, name));
  if (text.empty()) return fallback;
  auto v = parse_decimal_i64(text);
  if (!v) return std::unexpected(parse_value_error(text));
  return *v;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && base::hex_digit_value(text[i + 1]) >= 0 &&
        base::hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(base::hex_digit_value(text[i + 1]) * 16 + base::hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  if (!base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string get_header_decoded(std::span<const http::Header> headers, std::string_view name) {
  auto decoded = percent_decode(get_header_str(headers, name));
  return decoded ? std::move(*decoded) : std::string();
}

QozResult<std::string> to_utf8_string(std::vector<std::byte> bytes) {
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(client_error_with_cause(
        "trans string error", QozErrorCause::other("invalid utf-8 sequence in response body")));
  }
  return text;
}

namespace {

// The C library's Unicode case tables; C.UTF-8 is built into the C library, so this cannot
// depend on installed locales. Null only if the library lacks it (then ASCII rules apply).
locale_t utf8_ctype() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

char32_t simple_lower(char32_t cp, locale_t locale) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp;
  if (locale == locale_t{}) return cp == 0x212A ? U'k' : cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
}

bool is_cased(char32_t cp, locale_t locale) {
  if (locale == locale_t{}) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  const auto c = static_cast<wint_t>(cp);
  return towlower_l(c, locale) != c || towupper_l(c, locale) != c;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return base::ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  const locale_t locale = utf8_ctype();
  bool after_cased = false;  // the previous character is a cased letter
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [cp, len] = code_point_at(text, i);
    if (cp == 0xFFFD && len == 1) {
      out.push_back(text[i]);  // not UTF-8: the byte stays as it is
      after_cased = false;
    } else if (cp == 0x130) {
      out.append("i\xCC\x87");  // LATIN CAPITAL I WITH DOT ABOVE: i and COMBINING DOT ABOVE
      after_cased = true;
    } else if (cp == 0x3A3) {
      // GREEK CAPITAL SIGMA ends a word as the final form.
      bool next_cased = false;
      if (i + len < text.size()) {
        const auto next = code_point_at(text, i + len).first;
        next_cased = is_cased(next, locale);
      }
      base::append_utf8(out, after_cased && !next_cased ? char32_t{0x3C2} : char32_t{0x3C3});
      after_cased = true;
    } else {
      base::append_utf8(out, simple_lower(cp, locale));
      after_cased = is_cased(cp, locale);
    }
    i += len;
  }
  return out;
}

}  // namespace qoz::sdk
