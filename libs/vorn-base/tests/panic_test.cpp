/*
 * Exercises the panic hook and the texts made from exceptions: who calls the hook, how often, and
 * what it is told. The hook is process-wide, so each test that sets one does so through a guard
 * that puts the previous one back.
 */
#include "vorn/base/panic.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Declare it after whatever the hook captures by reference: it is then destroyed first, and the
// hook is gone before its captures are.
struct HookGuard {
  vorn::PanicHook old;
  explicit HookGuard(vorn::PanicHook h) : old(vorn::set_panic_hook(std::move(h))) {}
  ~HookGuard() { vorn::set_panic_hook(std::move(old)); }
};

TEST(Panic, HookRunsOnceBeforeUnwindingAndCarriesTheLocation) {
  std::vector<vorn::PanicInfo> seen;
  HookGuard g([&](const vorn::PanicInfo& i) { seen.push_back(i); });
  std::exception_ptr caught;
  try {
    vorn::panic("boom");
  } catch (...) {
    // The hook has already run inside panic(), so `seen` holds one entry before this report and
    // must still hold one after it.
    caught = std::current_exception();
    vorn::report_panic(caught);  // a boundary reports; must not run the hook again
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].has_location);
  EXPECT_NE(seen[0].file.find("panic_test.cpp"), std::string::npos);
  EXPECT_EQ(seen[0].payload, "boom");
  // Checks only the start and the end, because the path, line and column between them change with
  // the build and with edits.
  EXPECT_EQ(seen[0].description().rfind("panicked at ", 0), 0u);
  EXPECT_NE(seen[0].description().find(":\nboom"), std::string::npos);
}

TEST(Panic, ForeignExceptionsHaveNoLocation) {
  std::vector<vorn::PanicInfo> seen;
  HookGuard g([&](const vorn::PanicInfo& i) { seen.push_back(i); });
  vorn::report_panic(std::make_exception_ptr(std::runtime_error("bad")));
  // An int matches none of the known payload types, so the hook still runs but gets neither text
  // nor location.
  vorn::report_panic(std::make_exception_ptr(42));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].location_text(), "unknown location");
  EXPECT_EQ(seen[0].description(), "panicked at unknown location:\nbad");
  EXPECT_FALSE(seen[1].has_payload);
  EXPECT_EQ(seen[1].payload_text(), "unknown panic payload");
}

// Covers each payload type the conversion knows, then the cases that share the fallback text: a
// null C string, an unknown type and an empty exception_ptr.
TEST(Panic, PayloadTexts) {
  const std::pair<std::exception_ptr, std::string> cases[] = {
      {std::make_exception_ptr(std::runtime_error("bad")), "bad"},
      {std::make_exception_ptr(std::string("owned text")), "owned text"},
      {std::make_exception_ptr("static text"), "static text"},
      {std::make_exception_ptr(static_cast<const char*>(nullptr)), "unknown panic payload"},
      {std::make_exception_ptr(42), "unknown panic payload"},
      {nullptr, "unknown panic payload"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(vorn::panic_payload_text(e), text);
}

TEST(Panic, ThrowingHookIsContained) {
  // report_panic is noexcept, so an exception leaving the hook would end the whole test process
  // rather than fail this test.
  HookGuard g([](const vorn::PanicInfo&) { throw 1; });
  EXPECT_NO_THROW(vorn::report_panic(std::make_exception_ptr(std::runtime_error("x"))));
}

}  // namespace
