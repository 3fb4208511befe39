/*
 * Checks the order in which the folder lookup consults its sources, by changing the real process
 * environment for the length of a scope.
 */
#include "vorn/base/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets a variable, or unsets it when `value` is null, and restores the earlier state on
// destruction, including "was not set". The name is kept as a bare pointer, so it must outlive the
// object; string literals do.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }
 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, DataDirFollowsXdgThenHome) {
  struct Case { const char* xdg; const char* home; std::string expect; };
  const Case cases[] = {
      {"/x/data", "/h", "/x/data/vorn.app"},
      {"relative/data", "/h", "/h/.local/share/vorn.app"},  // not absolute: ignored
      {"", "/h", "/h/.local/share/vorn.app"},
      {nullptr, "/h", "/h/.local/share/vorn.app"},
  };
  for (const auto& c : cases) {
    // Both guards end with each round, so one case does not leak into the next.
    EnvVar x("XDG_DATA_HOME", c.xdg);
    EnvVar h("HOME", c.home);
    auto dir = vorn::paths::app_data_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->string(), c.expect) << (c.xdg ? c.xdg : "(unset)");
    EXPECT_EQ(vorn::paths::app_log_dir()->string(), c.expect + "/logs");
  }
}

// Needs an account with a home folder in the password database. The path depends on the machine,
// so only its form and last part are checked.
TEST(Paths, EmptyHomeFallsBackToTheAccount) {
  EnvVar x("XDG_DATA_HOME", nullptr);
  EnvVar h("HOME", "");
  auto dir = vorn::paths::app_data_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_EQ(dir->filename(), "vorn.app");
}

}  // namespace
