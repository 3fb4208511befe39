/*
 * Checks that UTC times, held as seconds since 1970 plus nanoseconds, are written as RFC 3339 text
 * and read back unchanged, alone and as a JSON value.
 */
#include <vorn/json/time.hpp>

#include <gtest/gtest.h>

using namespace vorn::json;

TEST(Rfc3339, WritesUtcWithTheShortestFractionOfThreeSixOrNineDigits) {
  struct Case {
    UtcTime t;
    const char* z;
  } cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1714557600, 0}, "2024-05-01T10:00:00Z"},
      {{1714557600, 120'000'000}, "2024-05-01T10:00:00.120Z"},
      {{1714557600, 1'000}, "2024-05-01T10:00:00.000001Z"},
      {{1714557600, 1}, "2024-05-01T10:00:00.000000001Z"},
      {{1714557600, 123'456'000}, "2024-05-01T10:00:00.123456Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
  };
  // Each row is written and then read back, so both directions must agree: 120'000'000 ns takes
  // three digits (.120), 1'000 ns six and 1 ns nine.
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.z);
    auto back = parse_rfc3339(c.z);
    ASSERT_TRUE(back) << c.z;
    EXPECT_EQ(*back, c.t) << c.z;
  }
  EXPECT_EQ(format_rfc3339({1714557600, 120'000'000}, UtcSuffix::plus_zero), "2024-05-01T10:00:00.120+00:00");
}

TEST(Rfc3339, ReadsAnyOffsetAndRefusesMalformedText) {
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00Z, and 04:30 at -05:30 is
  // 10:00Z.
  auto plus2 = parse_rfc3339("2024-05-01T12:00:00+02:00");
  ASSERT_TRUE(plus2);
  EXPECT_EQ(format_rfc3339(*plus2), "2024-05-01T10:00:00Z");
  auto minus = parse_rfc3339("2024-05-01T04:30:00.5-05:30");
  ASSERT_TRUE(minus);
  EXPECT_EQ(format_rfc3339(*minus), "2024-05-01T10:00:00.500Z");
  EXPECT_TRUE(parse_rfc3339("2024-05-01t10:00:00z"));
  EXPECT_TRUE(parse_rfc3339("0000-01-01T00:00:00Z"));
  EXPECT_TRUE(parse_rfc3339("9999-12-31T23:59:59.999999999Z"));
  // The last two are well formed, but one minute of offset moves them before year 0000 or past
  // 9999 in UTC.
  for (const char* bad : {"", "2024-05-01", "2024-05-01T10:00:00", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00Zjunk",
                          "2024-05-01 10:00:00Z", "2024-05-01T10:00:00+2:00", "0000-01-01T00:00:00+00:01",
                          "9999-12-31T23:59:59-00:01"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(Rfc3339, AsARecordValue) {
  // The offset is used up in reading and not kept, so the value is written with Z.
  auto t = from_text<UtcTime>("\"2024-05-01T12:00:00+02:00\"");
  ASSERT_TRUE(t);
  EXPECT_EQ(*to_text(*t), "\"2024-05-01T10:00:00Z\"");
  auto bad = from_text<UtcTime>("5");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid type: integer `5`"), std::string::npos);
}
