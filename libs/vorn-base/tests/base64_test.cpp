// Base64 written piece by piece: the text must not depend on where the
// bytes were split, including pieces shorter than a group.

#include <gtest/gtest.h>

#include <string>

#include "vorn/base/base64.hpp"

namespace {

// Cuts 10 bytes into three pieces at each pair a <= b, 66 in total, including empty pieces. Ten
// bytes are three groups and one byte over, hence the "==" ending.
TEST(Base64Writer, EverySplitGivesTheTextOfTheWhole) {
  // The explicit length is needed because the first byte is NUL.
  const std::string bytes("\x00\xff\x10pieces\xfe", 10);
  const std::string whole = vorn::base64_encode(bytes);
  ASSERT_EQ(whole, "AP8QcGllY2Vz/g==");
  for (std::size_t a = 0; a <= bytes.size(); ++a) {
    for (std::size_t b = a; b <= bytes.size(); ++b) {
      vorn::Base64Writer w;
      w.append(std::string_view(bytes).substr(0, a));
      w.append(std::string_view(bytes).substr(a, b - a));
      w.append(std::string_view(bytes).substr(b));
      EXPECT_EQ(std::move(w).finish(), whole) << "split at " << a << " and " << b;
    }
  }
  vorn::Base64Writer bytewise;
  bytewise.reserve_for(bytes.size());
  // One byte at a time makes each group pass through the carry.
  for (char c : bytes) bytewise.append(std::string_view(&c, 1));
  EXPECT_EQ(std::move(bytewise).finish(), whole);
  EXPECT_EQ(vorn::Base64Writer().finish(), "");
}

TEST(Base64Writer, GrowsWithoutAReservation) {
  std::string bytes(1000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37);
  vorn::Base64Writer w;
  // Pieces of 7 leave one more byte over each time, so the carry cycles through 1, 2 and 0 while
  // the text grows.
  for (std::size_t at = 0; at < bytes.size(); at += 7) w.append(std::string_view(bytes).substr(at, 7));
  EXPECT_EQ(std::move(w).finish(), vorn::base64_encode(bytes));
}

}  // namespace
