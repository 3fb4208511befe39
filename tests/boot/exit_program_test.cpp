// Ending the `vorn` program under a display: closing its window with
// close-to-tray off (the default), with a plugin that is slow to shut down
// past a shortened exit limit, and by SIGTERM and SIGINT. Each ends with
// code 0 after the plugins were told to shut down, in the order the log
// shows, and nothing crashed on the way.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/boot/boot_support.hpp"
#include "tests/boot/program_support.hpp"

namespace vorn::boot_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSignalsLine = "✅ Signal handlers registered (SIGTERM, SIGINT, SIGHUP)";
constexpr const char* kAllShutDown = "✅ All plugins shut down successfully";
constexpr auto kEndLimit = 30s;

void stage_plugin(const fs::path& data, const char* id) {
  fs::create_directories(data / "plugins" / id);
  fs::copy_file(BOOT_PLUGIN_PATH, data / "plugins" / id / "plugin.so");
}

/// True when every line occurs in `out`, each after the one before.
::testing::AssertionResult in_order(const std::string& out, std::initializer_list<std::string> lines) {
  std::size_t from = 0;
  for (const auto& line : lines) {
    const auto at = out.find(line, from);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "missing, or out of order: " << line;
    from = at + line.size();
  }
  return ::testing::AssertionSuccess();
}

struct Started {
  TempDir home;
  fs::path data = home.path() / "data" / "vorn.app";
  fs::path record = home.path() / "plugin.log";
  Program program;
};

/// The program with the boot test plugin "p-exit", up and ready.
void start_ready(Started& s, std::vector<std::string> env, const std::string& tag) {
  stage_plugin(s.data, "p-exit");
  env.push_back("VORN_BOOT_PLUGIN_LOG=" + s.record.string());
  s.program = start_vorn(s.home.path(), env, tag);
  ASSERT_TRUE(wait_for_text(s.program, s.program.out, kReadyLine)) << slurp_file(s.program.out);
  ASSERT_TRUE(wait_for_text(s.program, s.program.out, kSignalsLine)) << slurp_file(s.program.out);
}

void expect_clean_exit(const Started& s, const std::optional<int>& status, const std::string& out) {
  ASSERT_TRUE(status.has_value()) << "still running\n" << out;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << out;
  EXPECT_EQ(slurp_file(s.data / "logs" / "vorn.log").find("[fatal-signal]"), std::string::npos);
}

/// Closes the window as a window manager would and waits for the end, which
/// must be clean; returns the program's output.
std::string close_window_and_wait(const Started& s) {
  ProgramWindow window(s.program.pid);
  EXPECT_TRUE(window.found()) << slurp_file(s.program.out);
  if (window.found()) window.request_close();
  const auto status = wait_for_end(s.program, kEndLimit);
  const std::string out = slurp_file(s.program.out);
  expect_clean_exit(s, status, out);
  return out;
}

TEST(ExitProgram, WindowCloseWithCloseToTrayOffShutsPluginsDownOnceAndExits) {
  Started s;
  start_ready(s, {}, "close");
  const std::string out = close_window_and_wait(s);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_TRUE(in_order(out, {"🛑 Exit requested, shutting down plugins...", "  Shutting down plugin: p-exit",
                             kAllShutDown, "✅ Teardown complete"}))
      << out;
  EXPECT_EQ(count_of(out, kAllShutDown), 1u) << out;
  EXPECT_EQ(count_of(slurp_file(s.record), "p-exit:shutdown\n"), 1u) << slurp_file(s.record);
}

// shutdown() takes 10 s; the limit is 1 s: the time-out line with the value
// in force, and the exit goes on without freeing what the plugin still uses.
TEST(ExitProgram, PluginSleepingInShutdownPastTheLimitTimesOutAndExits) {
  Started s;
  start_ready(s, {"VORN_BOOT_PLUGIN_SLOW_SHUTDOWN=p-exit:10000", "VORN_EXIT_WAIT_MS=1000"}, "slow");
  const std::string out = close_window_and_wait(s);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_TRUE(in_order(out, {"🛑 Exit requested, shutting down plugins...",
                             "Plugin shutdown timed out after 1s; continuing exit"}))
      << out;
  EXPECT_EQ(out.find(kAllShutDown), std::string::npos) << out;
  EXPECT_EQ(out.find("✅ Teardown complete"), std::string::npos) << out;
  const std::string steps = slurp_file(s.record);
  EXPECT_NE(steps.find("p-exit:shutdown-started"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("p-exit:shutdown\n"), std::string::npos) << steps;
}

// Each signal: its warn line, the shutdown, code 0. A second delivery while
// the (slow) shutdown runs does nothing.
TEST(ExitProgram, SigtermAndSigintShutPluginsDownAndExitZero) {
  for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(name);
    Started s;
    start_ready(s, {"VORN_BOOT_PLUGIN_SLOW_SHUTDOWN=p-exit:1500"}, name);
    ASSERT_EQ(::kill(s.program.pid, sig), 0);
    ASSERT_TRUE(wait_for_text(s.program, s.record, "p-exit:shutdown-started")) << slurp_file(s.program.out);
    ASSERT_EQ(::kill(s.program.pid, sig), 0);
    const auto status = wait_for_end(s.program, kEndLimit);
    const std::string out = slurp_file(s.program.out);
    expect_clean_exit(s, status, out);
    const std::string received = std::string("🛑 ") + name + " received, initiating graceful shutdown...";
    EXPECT_TRUE(in_order(out, {received, "  Shutting down plugin: p-exit", kAllShutDown})) << out;
    EXPECT_EQ(count_of(out, received), 1u) << out;
    EXPECT_EQ(count_of(out, kAllShutDown), 1u) << out;
    EXPECT_EQ(count_of(slurp_file(s.record), "p-exit:shutdown\n"), 1u) << slurp_file(s.record);
  }
}

}  // namespace
}  // namespace vorn::boot_test
