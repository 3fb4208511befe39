/*
 * Converts between UTC instants and RFC 3339 text using its own calendar arithmetic on day counts.
 * Writing splits the seconds into a day and a second of the day, then turns the day into a date;
 * reading checks each field, turns the date into a day count and subtracts the offset. Both
 * directions rely on `nanos` being a non-negative part added to `seconds`, before 1970 as well.
 */
#include <vorn/json/time.hpp>

#include <fmt/format.h>

namespace vorn::json {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day is the last day of its year and shifts no month
  // after it.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives (-1 - 399) / 400 = -1, which keeps `yoe` within
  // 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. January 1 has month index 10, giving (153 * 10 + 2) / 5 =
  // 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, 719468 the days from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing, so the last day of a leap year stays in its year. Day
  // 0 gives `doe` 135080 and `yoe` 369, hence March-based year 1969; January then adds one for
  // 1970.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{y + (m <= 2), m, d};
}

// `m` must be 1..12, as it indexes the table. February has 28 days in 1900 and 29 in 2000.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

UtcTime UtcTime::now() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return from_unix_nanos(static_cast<std::int64_t>(ns));
}

UtcTime UtcTime::from_unix_nanos(std::int64_t ns) {
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t r = ns % 1'000'000'000;
  // Division truncates toward zero, so -1 ns gives 0 and -1; borrowing a second makes it -1 s plus
  // 999'999'999 ns.
  if (r < 0) {
    r += 1'000'000'000;
    --s;
  }
  return UtcTime{s, static_cast<std::uint32_t>(r)};
}

std::string format_rfc3339(UtcTime t, UtcSuffix suffix) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t sod = t.seconds % 86400;
  // The same borrowing for days: second -1 becomes 23:59:59 on 1969-12-31.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  const Civil c = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.y, c.m, c.d, sod / 3600, (sod / 60) % 60,
                                sod % 60);
  if (t.nanos != 0) {
    // Coarsest unit first, since whole milliseconds are whole microseconds as well. 500'000'000
    // gives ".500", 2'000 gives ".000002" and 1'500 gives ".000001500".
    if (t.nanos % 1'000'000 == 0) out += fmt::format(".{:03}", t.nanos / 1'000'000);
    else if (t.nanos % 1'000 == 0) out += fmt::format(".{:06}", t.nanos / 1'000);
    else out += fmt::format(".{:09}", t.nanos);
  }
  out += suffix == UtcSuffix::z ? "Z" : "+00:00";
  return out;
}

Result<UtcTime, std::string> parse_rfc3339(std::string_view s) {
  std::size_t i = 0;
  // Reads exactly `n` digits, with no sign or space; `out` and the position change only on
  // success.
  auto digits = [&](std::size_t n, unsigned& out) -> bool {
    if (i + n > s.size()) return false;
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    out = v;
    i += n;
    return true;
  };
  auto expect = [&](char a, char b = 0) -> bool {
    if (i >= s.size() || (s[i] != a && (b == 0 || s[i] != b))) return false;
    ++i;
    return true;
  };
  const std::string bad = fmt::format("invalid RFC 3339 date and time `{}`", s);
  unsigned y, mo, d, h, mi, se;
  if (!digits(4, y) || !expect('-') || !digits(2, mo) || !expect('-') || !digits(2, d) || !expect('T', 't') ||
      !digits(2, h) || !expect(':') || !digits(2, mi) || !expect(':') || !digits(2, se))
    return fail(bad);
  // The month is checked before `days_in_month` uses it. A leap second, written as 60, is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || se > 59) return fail(bad);
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, not rounded, which also keeps `nanos` below
      // one billion.
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return fail(bad);
    // Scales a short fraction up: ".5" is 5 after one digit and 500'000'000 after eight more
    // steps.
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    unsigned oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return fail(bad);
    offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else {
    return fail(bad);
  }
  if (i != s.size()) return fail(bad);
  // Local time is UTC plus the offset, so 12:00:00+02:00 becomes 10:00:00. The range is tested on
  // the result because the offset can cross its edge: 0000-01-01T00:00:00+00:01 falls in the year
  // before 0.
  const std::int64_t secs = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  // The UTC instant must be writable again with a four-digit year.
  if (secs < days_from_civil(0, 1, 1) * 86400 || secs >= days_from_civil(10000, 1, 1) * 86400)
    return fail(fmt::format("input is out of range: `{}`", s));
  return UtcTime{secs, nanos};
}

}  // namespace vorn::json
