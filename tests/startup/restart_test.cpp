// restart_app under a display: the plugins are shut down as for any exit,
// and the program started again inherits the standard error the first one
// was given, not the first one's tee pipe.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "child_process.hpp"

namespace vorn::test {
namespace {

using ::testing::HasSubstr;

TEST(Restart, RestartedProgramWritesToTheInheritedStandardError) {
  TempDir home;
  const auto r = run_child({STARTUP_CHILD_PATH, "restart"},
                           {.set_env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + home.path().string(),
                                        "WEBKIT_DISABLE_COMPOSITING_MODE=1"}});
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("before restart"));
  EXPECT_THAT(r.err, HasSubstr("after restart")) << r.out;
  // The restart is an exit with code 0: the plugins are shut down first.
  const auto exit_line = r.out.find("🛑 Exit requested, shutting down plugins...");
  ASSERT_NE(exit_line, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✅ All plugins shut down successfully", exit_line), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vorn::test
