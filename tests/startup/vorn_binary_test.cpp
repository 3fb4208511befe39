// The real executable without a display: building the application fails and
// start-up ends with its one failure line and exit code 1, also when its
// standard streams are closed or lead nowhere.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "child_process.hpp"
#include "vorn/base/paths.hpp"

namespace vorn::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kFailure = "❌ Failed to start vorn: Failed to build and run vorn: ";

ChildResult run_vorn(const TempDir& data, StdStreams streams) {
  return run_child({VORN_BINARY_PATH}, {.cwd = VORN_SOURCE_DIR,
                                        .unset_env = {"DISPLAY", "WAYLAND_DISPLAY"},
                                        .set_env = {"XDG_DATA_HOME=" + data.path().string()},
                                        .streams = streams});
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(VornBinary, StartFailureWithoutDisplay) {
  TempDir data;
  const auto r = run_vorn(data, StdStreams::Captured);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  const auto lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  // The product name comes from the repository's configuration file.
  EXPECT_THAT(lines[0], StartsWith(kFailure));
  // The tee also copied it into the log.
  EXPECT_THAT(read_file(data.path() / paths::kAppIdentifier / "logs" / "vorn.log"),
              HasSubstr("[stderr] " + kFailure));
}

TEST(VornBinary, ClosedOrBrokenStandardStreamsStillEndWithExitCodeOne) {
  // Closed descriptors are reopened on /dev/null before anything opens a
  // file; a write to a pipe without reader fails instead of killing.
  for (const StdStreams streams : {StdStreams::AllClosed, StdStreams::StdoutReaderGone}) {
    SCOPED_TRACE(static_cast<int>(streams));
    TempDir data;
    const auto r = run_vorn(data, streams);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(count_of(read_file(data.path() / paths::kAppIdentifier / "logs" / "vorn.log"), kFailure), 1u);
  }
}

}  // namespace
}  // namespace vorn::test
