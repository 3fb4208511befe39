/*
 * Shows the early-return macros at work: a failing call makes the enclosing function return that
 * error, a good one lets it go on.
 */
#include "vorn/base/result.hpp"

#include <gtest/gtest.h>

namespace {

vorn::Result<int> parse_positive(int v) {
  if (v <= 0) return vorn::fail("not positive");
  return v;
}

vorn::Result<int> doubled(int v) {
  VORN_TRY(int n, parse_positive(v));
  return n * 2;
}

vorn::Result<void> check(int v) {
  VORN_TRY_VOID(parse_positive(v));
  return {};
}

TEST(Result, TryPropagatesTheErrorAndBindsTheValue) {
  EXPECT_EQ(doubled(21).value(), 42);
  ASSERT_FALSE(doubled(-1));
  // The text comes from parse_positive, passed through doubled() unchanged.
  EXPECT_EQ(doubled(-1).error(), "not positive");
  EXPECT_TRUE(check(3));
  EXPECT_EQ(check(0).error(), "not positive");
}

}  // namespace
