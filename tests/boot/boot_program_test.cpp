// The `vorn` program itself under a display, with boot test plugins in a
// temporary data directory: a plugin kills the first start while it loads;
// the next start quarantines it, enters safe mode and reports ready; once
// safe mode is cleared the start after loads the other plugins in order.
// And quitting: by closing the window (WM_DELETE_WINDOW, as a window
// manager sends it) or with Ctrl+Q, also while a plugin is still starting.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_store/plugin_store.hpp"
#include "tests/boot/boot_support.hpp"
#include "tests/boot/program_support.hpp"

namespace vorn::boot_test {
namespace {

using namespace std::chrono_literals;


/// Ctrl+Q pressed in the window (the shell's menu accelerator for quit).
void press_quit_keys(unsigned long window) {
  const std::string command = "xdotool windowfocus --sync " + std::to_string(window) + " key ctrl+q";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

/// Installs the boot test plugin under each id.
void stage_plugins(const fs::path& data, std::initializer_list<const char*> ids) {
  for (const char* id : ids) {
    fs::create_directories(data / "plugins" / id);
    fs::copy_file(BOOT_PLUGIN_PATH, data / "plugins" / id / "plugin.so");
  }
}

constexpr auto kQuitLimit = 20s;
constexpr const char* kFatalSignalLine = "[fatal-signal]";

TEST(BootProgram, CrashedPluginIsQuarantinedAndTheRestLoadAfterSafeMode) {
  TempDir home;
  const fs::path data = home.path() / "data" / "vorn.app";
  stage_plugins(data, {"c-three", "a-one", "b-crash"});

  auto [crashed_out, crashed_status] =
      run_until(start_vorn(home.path(), {"VORN_BOOT_PLUGIN_KILL=b-crash:initialize:KILL"}, "crash"), kReadyLine);
  ASSERT_TRUE(WIFSIGNALED(crashed_status) && WTERMSIG(crashed_status) == SIGKILL) << crashed_out;

  auto [safe_out, safe_status] = run_until(start_vorn(home.path(), {}, "safe"), kReadyLine);
  ASSERT_NE(safe_out.find(kReadyLine), std::string::npos) << safe_out;
  EXPECT_NE(safe_out.find("Previous boot incomplete at plugin 'b-crash' — quarantining"), std::string::npos);
  EXPECT_NE(safe_out.find("⏭️ Skipping plugin load (--safe-mode)"), std::string::npos);
  {
    auto store = plugins::PluginStore::open(data);
    ASSERT_TRUE(store) << store.error();
    EXPECT_TRUE(store->data.safe_mode_active);
    EXPECT_TRUE(store->data.safe_mode_from_boot_crash);
    EXPECT_EQ(store->get("b-crash")->health.status, plugins::PluginHealthStatus::quarantined);
    EXPECT_EQ(store->get("a-one")->health.status, plugins::PluginHealthStatus::healthy);
    // What clear_safe_mode stores.
    store->data.safe_mode_active = store->data.safe_mode_from_boot_crash = false;
    ASSERT_TRUE(store->save());
  }

  auto [normal_out, normal_status] = run_until(start_vorn(home.path(), {}, "normal"), kReadyLine);
  ASSERT_NE(normal_out.find(kReadyLine), std::string::npos) << normal_out;
  const auto a = normal_out.find("✅ Plugin 'a-one' loaded from");
  const auto c = normal_out.find("✅ Plugin 'c-three' loaded from");
  ASSERT_NE(a, std::string::npos) << normal_out;
  ASSERT_NE(c, std::string::npos) << normal_out;
  EXPECT_LT(a, c);
  EXPECT_EQ(normal_out.find("Plugin 'b-crash' loaded"), std::string::npos);
  EXPECT_NE(normal_out.find("📋 Plugin incident: kind=PLUGIN_QUARANTINE plugin=b-crash"), std::string::npos);
}

// A normal quit, by window close and by Ctrl+Q, with a plugin whose thread
// and event handler run its code until shutdown(): the program ends with
// status 0 after calling shutdown(), and nothing crashed.
TEST(BootProgram, NormalQuitShutsPluginsDownBeforeTheirLibrariesClose) {
  enum class Quit { WindowClose, CtrlQ };
  for (const Quit quit : {Quit::WindowClose, Quit::CtrlQ}) {
    SCOPED_TRACE(quit == Quit::WindowClose ? "window close" : "Ctrl+Q");
    TempDir home;
    const fs::path data = home.path() / "data" / "vorn.app";
    stage_plugins(data, {"t-thread"});
    const fs::path record = home.path() / "plugin.log";
    const Program p = start_vorn(home.path(),
                                 {"VORN_BOOT_PLUGIN_THREAD=t-thread", "VORN_BOOT_PLUGIN_LOG=" + record.string()}, "quit");
    ASSERT_TRUE(wait_for_text(p, p.out, kReadyLine)) << slurp_file(p.out);
    ProgramWindow window(p.pid);
    ASSERT_TRUE(window.found()) << slurp_file(p.out);
    std::this_thread::sleep_for(300ms);  // the plugin's thread is ticking
    if (quit == Quit::WindowClose) {
      window.request_close();
    } else {
      press_quit_keys(window.id());
    }
    const auto status = wait_for_end(p, kQuitLimit);
    const std::string out = slurp_file(p.out);
    ASSERT_TRUE(status.has_value()) << "still running after the quit\n" << out;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << out;
    EXPECT_NE(slurp_file(record).find("t-thread:shutdown"), std::string::npos) << out;
    EXPECT_EQ(slurp_file(data / "logs" / "vorn.log").find(kFatalSignalLine), std::string::npos);
  }
}

// Quitting while a plugin is still in initialize(): the step ends, the
// program ends within the limit, and the next start blames nobody.
TEST(BootProgram, QuitDuringThePluginStartEndsAndLeavesTheJournalComplete) {
  TempDir home;
  const fs::path data = home.path() / "data" / "vorn.app";
  stage_plugins(data, {"a-slow", "b-next"});
  const fs::path record = home.path() / "plugin.log";
  const Program p = start_vorn(home.path(),
                               {"VORN_BOOT_PLUGIN_SLEEP=a-slow:1500", "VORN_BOOT_PLUGIN_LOG=" + record.string()}, "early");
  ProgramWindow window(p.pid);
  ASSERT_TRUE(window.found()) << slurp_file(p.out);
  ASSERT_TRUE(wait_for_text(p, record, "a-slow:initialize")) << slurp_file(p.out);
  window.request_close();
  const auto status = wait_for_end(p, kQuitLimit);
  const std::string out = slurp_file(p.out);
  ASSERT_TRUE(status.has_value()) << "still running after the quit\n" << out;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << out;
  EXPECT_EQ(slurp_file(data / "logs" / "vorn.log").find(kFatalSignalLine), std::string::npos);
  // The quit came while "a-slow" started: its step ended, nothing after it ran.
  const std::string steps = slurp_file(record);
  EXPECT_NE(steps.find("a-slow:initialized"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("b-next:initialize"), std::string::npos) << steps;
  EXPECT_NE(steps.find("a-slow:shutdown"), std::string::npos) << steps;
  {
    auto store = plugins::PluginStore::open(data);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->data.boot_journal.status, plugins::BootStatus::complete) << out;
  }

  auto [next_out, next_status] = run_until(start_vorn(home.path(), {}, "next"), kReadyLine);
  ASSERT_NE(next_out.find(kReadyLine), std::string::npos) << next_out;
  EXPECT_EQ(next_out.find("Previous boot incomplete"), std::string::npos) << next_out;
  auto store = plugins::PluginStore::open(data);
  ASSERT_TRUE(store) << store.error();
  EXPECT_FALSE(store->data.safe_mode_active);
  for (const char* id : {"a-slow", "b-next"}) {
    EXPECT_NE(store->get(id)->health.status, plugins::PluginHealthStatus::quarantined) << id;
  }
}

}  // namespace
}  // namespace vorn::boot_test
