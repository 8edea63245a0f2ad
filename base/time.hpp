// Time conversions: Windows FILETIME (100 ns units since 1601-01-01 UTC), HTTP dates, RFC 3339 and
// the compact signing form. Formatting never depends on the locale.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qoz::base {

using SystemTime = std::chrono::system_clock::time_point;

inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;  // 1970-01-01

// Saturating both ways: times before 1601 become 0, times past the range become the maximum.
std::uint64_t filetime_from_system(SystemTime t) noexcept;
std::uint64_t filetime_from_unix(std::int64_t seconds, std::uint32_t nanoseconds) noexcept;

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string format_http_date(SystemTime t);
// Accepts the RFC 1123 form (also with "+0000"/"UTC" zones, as RFC 2822 allows). A valid date
// the clock cannot hold (before 1677 or after 2262, such as "Fri, 31 Dec 9999 23:59:59 GMT", a
// common "never expires") reads as the clock's first or last whole second: such a header must not
// make the object it describes unreadable.
std::optional<SystemTime> parse_http_date(std::string_view text);

// An HTTP date as whole seconds, which hold every date the header form can write (years 0000 to
// 9999): a date read this way and written back is the date that was read, as a header another
// client stored must stay when this one rewrites the object.
using HttpTime = std::chrono::sys_seconds;
std::optional<HttpTime> parse_http_date_seconds(std::string_view text);
std::string format_http_date(HttpTime t);

// "2024-01-02T03:04:05.123456789Z" (fraction trimmed of trailing zeros, absent when zero).
std::string format_rfc3339(SystemTime t);
// Accepts "Z" or "+hh:mm"/"-hh:mm" offsets and 0-9 fraction digits. A valid date the clock cannot
// hold reads as its first or last whole second, as in parse_http_date.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// "%Y%m%dT%H%M%SZ", in UTC, for request signing (its first eight characters are the signing date).
std::string format_signing_time(SystemTime t);
// "2024-01-02", the UTC calendar date.
std::string format_utc_date(SystemTime t);

}  // namespace qoz::base
