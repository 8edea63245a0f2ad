// Text and number conversions of the object SDK: percent-encoding for paths, queries, signing and
// user metadata; the CJK-only encoder of Content-Disposition values; hex SHA-256; CRC-64 combine;
// date parsers; the response-header readers; body-to-text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "http/http_client.hpp"
#include "sdk/qoz/error.hpp"

namespace qoz::sdk {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// An Expires date: whole seconds, so a date past the range of UtcTime (a "never" of year 9999) is
// kept as the service holds it.
using HttpDate = std::chrono::sys_seconds;

// Every byte outside A-Z a-z 0-9 - . _ ~ and `keep` becomes %XX (upper-case hex).
std::string uri_encode(std::string_view text, std::string_view keep = {});
// Percent-encodes the UTF-8 bytes of each character U+4E00..U+9FA5; copies everything else.
std::string encode_header_value(std::string_view text);
std::string hex_sha256(std::string_view data);
std::uint64_t crc64_combine(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2) noexcept;

// Empty text: absent. Otherwise the instant in UTC, or "parse date time error with input {}".
QozResult<std::optional<UtcTime>> parse_rfc3339_date(std::string_view text);
QozResult<std::optional<UtcTime>> parse_http_date(std::string_view text);
QozResult<std::optional<HttpDate>> parse_http_date_seconds(std::string_view text);

// The value when it is readable text (base::is_header_text), otherwise "".
std::string header_value_to_string(std::string_view value);
// First value of the header (case-insensitive name), as readable text, else "".
std::string_view get_header_str(std::span<const http::Header> headers, std::string_view name) noexcept;
std::string get_header_string(std::span<const http::Header> headers, std::string_view name);
QozResult<std::uint64_t> get_header_u64(std::span<const http::Header> headers,
                                        std::string_view name, std::uint64_t fallback);
QozResult<std::int64_t> get_header_i64(std::span<const http::Header> headers,
                                       std::string_view name, std::int64_t fallback);
// Percent-decoded readable value; "" when the decoded bytes are not UTF-8.
std::string get_header_decoded(std::span<const http::Header> headers, std::string_view name);

// "%XX" with two hex digits becomes that byte; any other '%' stays; nullopt when not UTF-8.
std::optional<std::string> percent_decode(std::string_view text);
QozResult<std::string> to_utf8_string(std::vector<std::byte> bytes);

// Strict decimal parse of the whole text: optional sign ('-' only when `allow_minus`), digits.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text) noexcept;
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) noexcept;

// Full Unicode lower-casing of UTF-8 text (bytes that are not UTF-8 stay as they are).
std::string unicode_lower(std::string_view text);

}  // namespace qoz::sdk
