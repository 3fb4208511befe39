/*
 * Runs one table through both the check and the repair, so the two must agree on what is
 * well-formed. The ill-formed rows fix how many replacement characters each kind of damage gives.
 */
#include "vorn/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, ValidityAndLossyRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  // A std::string, so the rows can join pieces with +.
  const std::string r = kR;
  // "\xff" "b" is split in two because a hex escape would otherwise swallow the b as another
  // digit.
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xe2\x82\xac \xf0\x9f\x94\x8c", true, "\xe2\x82\xac \xf0\x9f\x94\x8c"},
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"a\xff" "b", false, "a" + r + "b"},
      {"\x80", false, r},
      {"\xc0\xaf", false, r + r},                    // overlong: no start of a character
      {"\xe0\x80\x80", false, r + r + r},            // overlong
      {"\xed\xa0\x80", false, r + r + r},            // surrogate
      {"\xf4\x90\x80\x80", false, r + r + r + r},    // past U+10FFFF
      {"\xf5\x80", false, r + r},
      {"\xe2\x82", false, r},                        // cut short at the end: one sequence
      {"\xe2\x82x", false, r + "x"},                 // cut short in the middle
      {"\xf0\x9f\x94" "\xe2\x82\xac", false, r + "\xe2\x82\xac"},
      {"Bad \xff\xfe bytes", false, "Bad " + r + r + " bytes"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the raw bytes, keeping a failure message readable.
    EXPECT_EQ(vorn::utf8::is_valid(c.in), c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(vorn::utf8::to_valid_lossy(c.in), c.lossy) << testing::PrintToString(c.in);
    // Repaired text must pass the check, whatever went in.
    EXPECT_TRUE(vorn::utf8::is_valid(vorn::utf8::to_valid_lossy(c.in)));
  }
}

}  // namespace
