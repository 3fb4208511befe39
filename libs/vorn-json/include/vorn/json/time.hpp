#pragma once
// UTC instants with nanosecond resolution and their RFC 3339 text.
//
// Written in UTC: "2024-05-01T10:00:00Z", a fraction only when the
// nanoseconds are not zero, with 3 digits for whole milliseconds, else 6 for
// whole microseconds, else 9. Read from RFC 3339 text with any offset
// ("Z", "+02:00", "-05:30"), converted to UTC. As a record member a UtcTime
// is written with "Z".

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <vorn/base/result.hpp>
#include <vorn/json/codec.hpp>

namespace vorn::json {

struct UtcTime {
  std::int64_t seconds = 0;     // since the Unix epoch
  std::uint32_t nanos = 0;      // 0..999'999'999
  auto operator<=>(const UtcTime&) const = default;

  [[nodiscard]] static UtcTime now();
  [[nodiscard]] static UtcTime from_unix_nanos(std::int64_t ns);
};

enum class UtcSuffix : std::uint8_t { z, plus_zero };  // "Z" or "+00:00"

[[nodiscard]] std::string format_rfc3339(UtcTime t, UtcSuffix suffix = UtcSuffix::z);
/// The error names what is wrong ("premature end of input", "input is out of range", ...).
[[nodiscard]] Result<UtcTime, std::string> parse_rfc3339(std::string_view text);

template <>
struct Codec<UtcTime> {
  static Result<void, Error> read(const Value& v, UtcTime& out) {
    if (v.kind != Kind::string) return fail(invalid_type(v, "an RFC 3339 formatted date and time string"));
    auto t = parse_rfc3339(v.string);
    if (!t) return fail(Error(t.error(), v.pos));
    out = *t;
    return {};
  }
  static Json write(const UtcTime& t) { return Json(format_rfc3339(t)); }
};

}  // namespace vorn::json
