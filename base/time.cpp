#include "base/time.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace qoz::base {
namespace {

using namespace std::chrono;

using FileTimeTicks = duration<std::int64_t, std::ratio<1, 10'000'000>>;  // 100 ns
constexpr std::int64_t kTicksPerSecond = 10'000'000;

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;  // 0 .. 999'999'999
  unsigned weekday;    // 0 = Sunday
};

Civil civil_of(SystemTime t) {
  const auto ns = time_point_cast<nanoseconds>(t);
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ns - day};
  return Civil{int(ymd.year()),
               unsigned(ymd.month()),
               unsigned(ymd.day()),
               unsigned(hms.hours().count()),
               unsigned(hms.minutes().count()),
               unsigned(hms.seconds().count()),
               hms.subseconds().count(),
               weekday{day}.c_encoding()};
}

enum class OutOfRange { refuse, saturate };

// The whole second nearest to the clock's limit on the inside: a saturated date still formats as
// a date of its own.
SystemTime latest_whole_second() { return floor<seconds>(SystemTime::max()); }
SystemTime earliest_whole_second() { return ceil<seconds>(SystemTime::min()); }

// Seconds since 1970 of a UTC civil time, as a wide value so that out-of-range input is refused
// or saturated instead of wrapping.
std::optional<SystemTime> make_time(int year, unsigned month, unsigned day, unsigned hour,
                                    unsigned minute, unsigned second, std::int64_t nanos,
                                    std::int64_t offset_seconds,
                                    OutOfRange out_of_range = OutOfRange::refuse) {
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                           std::chrono::day{day}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  const __int128 secs = __int128(day_count) * 86400 + hour * 3600 + minute * 60 + second -
                        offset_seconds;
  const __int128 total_ns = secs * 1'000'000'000 + nanos;
  using Rep = SystemTime::duration::rep;
  using NanoToClock = std::ratio_divide<std::nano, SystemTime::period>;
  const __int128 ticks = total_ns * NanoToClock::num / NanoToClock::den;
  if (ticks > std::numeric_limits<Rep>::max() || ticks < std::numeric_limits<Rep>::min()) {
    if (out_of_range == OutOfRange::refuse) return std::nullopt;
    return ticks > 0 ? latest_whole_second() : earliest_whole_second();
  }
  return SystemTime{SystemTime::duration{Rep(ticks)}};
}

// A small cursor over the text being parsed; every reader fails cleanly at the end.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  char peek() const { return at_end() ? '\0' : text[pos]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos;
    return true;
  }
  void skip_spaces() {
    while (!at_end() && text[pos] == ' ') ++pos;
  }
  // Reads between min_digits and max_digits decimal digits.
  std::optional<unsigned> digits(std::size_t min_digits, std::size_t max_digits) {
    unsigned value = 0;
    std::size_t n = 0;
    while (n < max_digits && !at_end() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + unsigned(text[pos] - '0');
      ++pos;
      ++n;
    }
    if (n < min_digits) return std::nullopt;
    return value;
  }
  std::optional<std::size_t> name_of(std::span<const std::string_view> names) {
    if (pos + 3 > text.size()) return std::nullopt;
    const std::string_view word = text.substr(pos, 3);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (word == names[i]) {
        pos += 3;
        return i;
      }
    }
    return std::nullopt;
  }
};

}  // namespace

std::uint64_t filetime_from_system(SystemTime t) noexcept {
  const auto since_unix = floor<FileTimeTicks>(t.time_since_epoch()).count();
  const __int128 ft = __int128(since_unix) + kFileTimeUnixEpoch;
  if (ft <= 0) return 0;
  if (ft > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(ft);
}

std::uint64_t filetime_from_unix(std::int64_t seconds, std::uint32_t nanoseconds) noexcept {
  const __int128 ft =
      __int128(seconds) * kTicksPerSecond + nanoseconds / 100 + __int128(kFileTimeUnixEpoch);
  if (ft <= 0) return 0;
  if (ft > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(ft);
}

std::string format_http_date(SystemTime t) {
  const Civil c = civil_of(t);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kWeekdays[c.weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

namespace {

// The fields of an HTTP date, checked for form only.
struct HttpDateFields {
  unsigned year, month, day, hour, minute, second;
  std::int64_t offset_seconds;
};

std::optional<HttpDateFields> read_http_date(std::string_view text) {
  Cursor in{text};
  in.skip_spaces();
  // The day of the week is optional in RFC 2822; when present it must be a valid name.
  if (!in.at_end() && in.peek() >= 'A' && in.peek() <= 'Z') {
    if (!in.name_of(kWeekdays) || !in.eat(',')) return std::nullopt;
    in.skip_spaces();
  }
  const auto day = in.digits(1, 2);
  if (!day || !in.eat(' ')) return std::nullopt;
  in.skip_spaces();
  const auto month = in.name_of(kMonths);
  if (!month || !in.eat(' ')) return std::nullopt;
  in.skip_spaces();
  const auto year = in.digits(4, 4);
  if (!year || !in.eat(' ')) return std::nullopt;
  in.skip_spaces();
  const auto hour = in.digits(2, 2);
  if (!hour || !in.eat(':')) return std::nullopt;
  const auto minute = in.digits(2, 2);
  if (!minute || !in.eat(':')) return std::nullopt;
  const auto second = in.digits(2, 2);
  if (!second || !in.eat(' ')) return std::nullopt;
  in.skip_spaces();
  std::int64_t offset = 0;
  const std::string_view zone = text.substr(in.pos);
  if (zone == "GMT" || zone == "UTC" || zone == "UT" || zone == "Z") {
    in.pos = text.size();
  } else if (in.peek() == '+' || in.peek() == '-') {
    const bool negative = in.peek() == '-';
    ++in.pos;
    const auto hhmm = in.digits(4, 4);
    if (!hhmm || *hhmm / 100 > 23 || *hhmm % 100 > 59) return std::nullopt;
    offset = std::int64_t(*hhmm / 100) * 3600 + std::int64_t(*hhmm % 100) * 60;
    if (negative) offset = -offset;
  } else {
    return std::nullopt;
  }
  in.skip_spaces();
  if (!in.at_end()) return std::nullopt;
  return HttpDateFields{*year, unsigned(*month + 1), *day, *hour, *minute, *second, offset};
}

}  // namespace

std::optional<SystemTime> parse_http_date(std::string_view text) {
  const auto f = read_http_date(text);
  if (!f) return std::nullopt;
  return make_time(int(f->year), f->month, f->day, f->hour, f->minute, f->second, 0, f->offset_seconds,
                   OutOfRange::saturate);
}

std::optional<HttpTime> parse_http_date_seconds(std::string_view text) {
  const auto f = read_http_date(text);
  if (!f) return std::nullopt;
  const year_month_day ymd{std::chrono::year{int(f->year)}, std::chrono::month{f->month},
                           std::chrono::day{f->day}};
  if (!ymd.ok() || f->hour > 23 || f->minute > 59 || f->second > 60) return std::nullopt;
  // Four-digit years and a zone under a day keep this far inside the range of 64-bit seconds.
  return HttpTime{sys_days{ymd}} + hours{f->hour} + minutes{f->minute} + seconds{f->second} -
         seconds{f->offset_seconds};
}

std::string format_http_date(HttpTime t) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kWeekdays[weekday{day}.c_encoding()],
                     unsigned(ymd.day()), kMonths[unsigned(ymd.month()) - 1], int(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string format_rfc3339(SystemTime t) {
  const Civil c = civil_of(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    std::string fraction = fmt::format("{:09}", c.nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  out += 'Z';
  return out;
}

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
  // "YYYY-MM-DDThh:mm:ss": the date and the time of day stand at fixed places (a listing parses one
  // per entry, so they are read in place).
  if (text.size() < 19) return std::nullopt;
  bool well_formed = text[4] == '-' && text[7] == '-' && text[13] == ':' && text[16] == ':' &&
                     (text[10] == 'T' || text[10] == 't' || text[10] == ' ');
  auto number = [&](std::size_t at, std::size_t width) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      const unsigned digit = unsigned(static_cast<unsigned char>(text[i])) - unsigned('0');
      well_formed = well_formed && digit <= 9;
      value = value * 10 + digit;
    }
    return value;
  };
  const unsigned year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const unsigned hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!well_formed) return std::nullopt;
  Cursor in{text, 19};
  std::int64_t nanos = 0;
  if (in.eat('.')) {
    const std::size_t start = in.pos;
    const auto fraction = in.digits(1, 9);
    if (!fraction) return std::nullopt;
    nanos = *fraction;
    for (std::size_t n = in.pos - start; n < 9; ++n) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (in.eat('Z') || in.eat('z')) {
  } else if (in.peek() == '+' || in.peek() == '-') {
    const bool negative = in.peek() == '-';
    ++in.pos;
    const auto oh = in.digits(2, 2);
    if (!oh || *oh > 23 || !in.eat(':')) return std::nullopt;
    const auto om = in.digits(2, 2);
    if (!om || *om > 59) return std::nullopt;
    offset = std::int64_t(*oh) * 3600 + std::int64_t(*om) * 60;
    if (negative) offset = -offset;
  } else {
    return std::nullopt;
  }
  if (!in.at_end()) return std::nullopt;
  return make_time(int(year), month, day, hour, minute, second, nanos, offset, OutOfRange::saturate);
}

std::string format_signing_time(SystemTime t) {
  const Civil c = civil_of(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

std::string format_utc_date(SystemTime t) {
  const Civil c = civil_of(t);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

}  // namespace qoz::base
