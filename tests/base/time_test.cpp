#include "base/time.hpp"

#include <clocale>
#include <limits>

#include <gtest/gtest.h>

namespace qoz::base {
namespace {

using namespace std::chrono;

SystemTime at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return SystemTime{duration_cast<SystemTime::duration>(seconds{unix_seconds} + nanoseconds{nanos})};
}

constexpr std::int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(FileTime, UnixEpochAndRoundTrip) {
  EXPECT_EQ(filetime_from_system(at(0)), kFileTimeUnixEpoch);
  EXPECT_EQ(filetime_from_system(at(k1994, 123456700)),
            kFileTimeUnixEpoch + std::uint64_t(k1994) * 10'000'000 + 1234567);
  // Sub-100 ns parts are dropped, rounding toward the past also before 1970.
  EXPECT_EQ(filetime_from_system(at(0, 199)), kFileTimeUnixEpoch + 1);
  EXPECT_EQ(filetime_from_system(at(0, -1)), kFileTimeUnixEpoch - 1);
  EXPECT_EQ(filetime_from_system(at(-1)), kFileTimeUnixEpoch - 10'000'000);
}

TEST(FileTime, FromUnixSecondsAndNanos) {
  EXPECT_EQ(filetime_from_unix(0, 0), kFileTimeUnixEpoch);
  EXPECT_EQ(filetime_from_unix(1, 500), kFileTimeUnixEpoch + 10'000'005);
  EXPECT_EQ(filetime_from_unix(-11644473600, 0), 0U);  // 1601-01-01
  EXPECT_EQ(filetime_from_unix(-11644473601, 0), 0U);  // before 1601 saturates
  EXPECT_EQ(filetime_from_unix(std::numeric_limits<std::int64_t>::min(), 0), 0U);
  EXPECT_EQ(filetime_from_unix(std::numeric_limits<std::int64_t>::max(), 999'999'999),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(FileTime, SaturatesAtBothEnds) {
  EXPECT_GT(filetime_from_system(SystemTime::max()), kFileTimeUnixEpoch);
  EXPECT_LT(filetime_from_system(SystemTime::min()), kFileTimeUnixEpoch);
}

TEST(HttpDate, FormatsWithEnglishNamesWhateverTheLocale) {
  std::setlocale(LC_ALL, "de_DE.UTF-8");  // ignored when missing; formatting must not care
  EXPECT_EQ(format_http_date(at(k1994)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(at(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_http_date(at(951782400, 999'999'999)), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(format_http_date(at(-1)), "Wed, 31 Dec 1969 23:59:59 GMT");
  std::setlocale(LC_ALL, "C");
}

TEST(HttpDate, ParsesAcceptedForms) {
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"Sun, 06 Nov 1994 08:49:37 UTC", k1994},
      {"Sun, 06 Nov 1994 08:49:37 +0000", k1994},
      {"Sun, 06 Nov 1994 10:49:37 +0200", k1994},
      {"Sat, 05 Nov 1994 23:49:37 -0900", k1994},
      {"06 Nov 1994 08:49:37 GMT", k1994},
      {"Sun, 6 Nov 1994 08:49:37 GMT", k1994},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
  };
  for (const auto& [text, unix_seconds] : cases) {
    const auto parsed = parse_http_date(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, at(unix_seconds)) << text;
  }
}

// Valid dates the clock cannot hold (a "never expires" of year 9999) read as its last or first
// whole second, and that second formats as a date again.
TEST(HttpDate, DatesOutsideTheClocksRangeSaturate) {
  const SystemTime latest = std::chrono::floor<std::chrono::seconds>(SystemTime::max());
  const SystemTime earliest = std::chrono::ceil<std::chrono::seconds>(SystemTime::min());
  EXPECT_EQ(parse_http_date("Fri, 31 Dec 9999 23:59:59 GMT"), latest);
  EXPECT_EQ(parse_http_date("Sat, 12 Apr 2262 00:00:00 GMT"), latest);
  EXPECT_EQ(parse_http_date("Mon, 01 Jan 1601 00:00:00 GMT"), earliest);
  EXPECT_EQ(format_http_date(latest), "Fri, 11 Apr 2262 23:47:16 GMT");
  EXPECT_EQ(parse_http_date(format_http_date(latest)), latest);
  EXPECT_FALSE(parse_http_date("Fri, 31 Dec 9999 24:59:59 GMT").has_value());
}

// The same holds for listing dates.
TEST(Rfc3339, DatesOutsideTheClocksRangeSaturate) {
  const SystemTime latest = std::chrono::floor<std::chrono::seconds>(SystemTime::max());
  const SystemTime earliest = std::chrono::ceil<std::chrono::seconds>(SystemTime::min());
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59.999Z"), latest);
  EXPECT_EQ(parse_rfc3339("2262-04-11T23:00:00-01:00"), latest);
  EXPECT_EQ(parse_rfc3339("1601-01-01T00:00:00Z"), earliest);
  EXPECT_EQ(parse_rfc3339(format_rfc3339(latest)), latest);
}

TEST(HttpDate, RejectsMalformedText) {
  for (std::string_view bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 PST",
                               "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
                               "Sun, 06 Nov 94 08:49:37 GMT", "Sun, 06 Nov 1994 24:49:37 GMT",
                               "Sun, 06 Nov 1994 08:60:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                               "Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 GMT junk",
                               "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 +2500"}) {
    EXPECT_FALSE(parse_http_date(bad).has_value()) << bad;
  }
}

TEST(Rfc3339, FormatsTrimmedNanoseconds) {
  EXPECT_EQ(format_rfc3339(at(k1994)), "1994-11-06T08:49:37Z");
  EXPECT_EQ(format_rfc3339(at(k1994, 123456789)), "1994-11-06T08:49:37.123456789Z");
  EXPECT_EQ(format_rfc3339(at(k1994, 120000000)), "1994-11-06T08:49:37.12Z");
  EXPECT_EQ(format_rfc3339(at(k1994, 1)), "1994-11-06T08:49:37.000000001Z");
  EXPECT_EQ(format_rfc3339(at(-1, 500000000)), "1969-12-31T23:59:59.5Z");
}

TEST(Rfc3339, ParsesOffsetsAndFractions) {
  const std::pair<std::string_view, SystemTime> cases[] = {
      {"1994-11-06T08:49:37Z", at(k1994)},
      {"1994-11-06t08:49:37z", at(k1994)},
      {"1994-11-06 08:49:37Z", at(k1994)},
      {"1994-11-06T08:49:37.5Z", at(k1994, 500000000)},
      {"1994-11-06T08:49:37.123456789Z", at(k1994, 123456789)},
      {"1994-11-06T10:49:37.1+02:00", at(k1994, 100000000)},
      {"1994-11-05T23:19:37-09:30", at(k1994)},
      {"1969-12-31T23:59:59.999999999Z", at(-1, 999999999)},
      {"2016-12-31T23:59:60Z", at(1483228800)},  // leap second rolls into the next minute
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, expected) << text;
  }
  for (SystemTime t : {at(0), at(k1994, 1), at(1700000000, 999999999), at(-86400 * 365, 7)}) {
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
  }
}

TEST(Rfc3339, RejectsMalformedText) {
  for (std::string_view bad :
       {"", "1994-11-06", "1994-11-06T08:49:37", "1994-11-06T08:49:37.Z",
        "1994-11-06T08:49:37.1234567890Z", "1994-13-06T08:49:37Z", "1994-02-30T08:49:37Z",
        "1994-11-06T08:49:37+0200", "1994-11-06T08:49:37+24:00", "94-11-06T08:49:37Z",
        "1994-11-06T08:49:37Z ", "1994-11-06X08:49:37Z", "9999-12-32T23:59:59Z", "+994-11-06T08:49:37Z",
        "1994-1a-06T08:49:37Z", "1994-11-06T08:4/:37Z", "1994-11-06T08:49:3", "1994/11/06T08:49:37Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

TEST(SigningTime, CompactForms) {
  EXPECT_EQ(format_signing_time(at(k1994, 999999999)), "19941106T084937Z");
  EXPECT_EQ(format_signing_time(at(0)), "19700101T000000Z");
  EXPECT_EQ(format_utc_date(at(k1994)), "1994-11-06");
  EXPECT_EQ(format_utc_date(at(-1)), "1969-12-31");
}

}  // namespace
}  // namespace qoz::base
