// restart_app under a display: the plugins are shut down as for any exit,
// and the program started again inherits the standard error the first one
// was given, not the first one's tee pipe.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "child_process.hpp"

namespace vorn::test {
namespace {

using ::testing::HasSubstr;

// Also when a plugin's shutdown() outlasts the exit limit: the time-out cuts
// the wait short, and the restart still happens.
TEST(Restart, RestartedProgramWritesToTheInheritedStandardError) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* pass_line;  // how the plugin pass ended
  } cases[] = {
      {"no plugin", {}, "✅ All plugins shut down successfully"},
      {"a plugin's shutdown() past the limit",
       {"STARTUP_CHILD_SLOW_SHUTDOWN_MS=3000", "VORN_EXIT_WAIT_MS=300"},
       "Plugin shutdown timed out after 0.3s; continuing exit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    std::vector<std::string> env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + home.path().string(),
                                    "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const auto r = run_child({STARTUP_CHILD_PATH, "restart"}, {.set_env = env});
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("before restart"));
    EXPECT_THAT(r.err, HasSubstr("after restart")) << r.out;
    // The restart is an exit with code 0: the plugins are shut down first.
    const auto exit_line = r.out.find("🛑 Exit requested, shutting down plugins...");
    ASSERT_NE(exit_line, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.pass_line, exit_line), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace vorn::test
