// The real executable without a display: building the application fails and
// start-up ends with its one failure line and exit code 1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "child_process.hpp"
#include "vorn/base/paths.hpp"

namespace vorn::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(VornBinary, StartFailureWithoutDisplay) {
  TempDir data;
  const auto r = run_child({VORN_BINARY_PATH}, {.cwd = VORN_SOURCE_DIR,
                                                .unset_env = {"DISPLAY", "WAYLAND_DISPLAY"},
                                                .set_env = {"XDG_DATA_HOME=" + data.path().string()}});
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  const auto lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  // The product name comes from the repository's configuration file.
  EXPECT_THAT(lines[0], StartsWith("❌ Failed to start vorn: Failed to build and run vorn: "));
  // The tee also copied it into the log.
  EXPECT_THAT(read_file(data.path() / paths::kAppIdentifier / "logs" / "vorn.log"),
              HasSubstr("[stderr] ❌ Failed to start vorn: "));
}

}  // namespace
}  // namespace vorn::test
