// The test watchdog: a test that outlasts the limit gets its name and the
// stacks of its threads on stderr, once, and still ends as it would have.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct ProbeRun {
  std::string output;
  int status = -1;
};

ProbeRun run_probe(const std::string& limit) {
  const std::string command = "VORN_TEST_WATCHDOG_SECONDS=" + limit + " " WATCHDOG_PROBE " 2>&1";
  ProbeRun run;
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return run;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) run.output.append(buf, n);
  run.status = ::pclose(out);
  return run;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TestWatchdog, PrintsTheStacksOfATestThatOutlastsItsLimit) {
  const ProbeRun run = run_probe("1");
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
  EXPECT_EQ(count(run.output, "test watchdog: WatchdogProbe.OutlastsTheLimit has run for more than 1 s"), 1u)
      << run.output;
  // gdb's view of the sleeping test, with the probe's own frame in it.
  EXPECT_NE(run.output.find("probe_waits_like_a_hung_test"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(TestWatchdog, StaysQuietWithinTheLimitAndNamesABadSetting) {
  const ProbeRun quiet = run_probe("60");
  EXPECT_EQ(quiet.output.find("test watchdog"), std::string::npos) << quiet.output;
  const ProbeRun bad = run_probe("soon");
  EXPECT_NE(bad.output.find("VORN_TEST_WATCHDOG_SECONDS=\"soon\" is not a number of seconds; using 240"),
            std::string::npos)
      << bad.output;
  EXPECT_EQ(count(bad.output, "has run for more than"), 0u) << bad.output;
}

}  // namespace
