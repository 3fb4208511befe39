/*
 * Pins the built-in values of five limits and shows that a scoped override changes what get()
 * returns on every thread until its scope ends, while shipped() keeps the built-in value.
 * Overrides are process-wide state, so each has to end before other code expects the built-in
 * value again.
 */
#include "vorn/runtime/limits.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vorn::rt {
namespace {

using std::chrono::milliseconds;

TEST(Limits, ShippedValues) {
  struct Case {
    const Limit& limit;
    milliseconds value;
  };
  for (const Case& c : {Case{kCommandTimeout, milliseconds(30'000)}, Case{kDrainTimeout, milliseconds(10'000)},
                        Case{kExitWait, milliseconds(6'000)}, Case{kWorkerTick, milliseconds(2'000)},
                        Case{kPanicWait, milliseconds(500)}}) {
    EXPECT_EQ(c.limit.shipped(), c.value) << c.limit.name();
    EXPECT_EQ(c.limit.get(), c.value) << c.limit.name();
  }
}

TEST(Limits, ScopedOverrideNestsAndRestores) {
  constexpr Limit kLocal{"preload_wait", milliseconds(3'000)};
  {
    ScopedLimitOverride outer(kCommandTimeout, milliseconds(50));
    EXPECT_EQ(kCommandTimeout.get(), milliseconds(50));
    {
      ScopedLimitOverride inner(kCommandTimeout, milliseconds(5));
      EXPECT_EQ(kCommandTimeout.get(), milliseconds(5));
      milliseconds seen_elsewhere{};
      std::thread([&] { seen_elsewhere = kCommandTimeout.get(); }).join();
      EXPECT_EQ(seen_elsewhere, milliseconds(5)) << "process-wide";
    }
    // Ending the inner override brings back the outer 50 ms, not the built-in 30 s.
    EXPECT_EQ(kCommandTimeout.get(), milliseconds(50));
    EXPECT_EQ(kDrainTimeout.get(), milliseconds(10'000)) << "other limits untouched";
    // A limit declared on the spot and never overridden reads as its own built-in value.
    EXPECT_EQ(kLocal.get(), milliseconds(3'000));
    EXPECT_EQ(kCommandTimeout.shipped(), milliseconds(30'000));
  }
  EXPECT_EQ(kCommandTimeout.get(), milliseconds(30'000));
}

}  // namespace
}  // namespace vorn::rt
