// Every way of quitting the real `vorn` under a display, against what a
// plugin built on the plugin API alone does meanwhile: nothing special, a
// slow shutdown(), an initialize() still running at the quit, a destructor
// that joins a thread waiting for ever; with a SIGTERM or a new launch
// arriving while the exit runs. Each row must end with status 0 within the
// limit, after shutdown() ran for every plugin that finished initialize(),
// with the boot journal complete so that the next start quarantines nobody;
// a launch during the exit becomes the next primary with a window of its
// own. The measured exit times are printed.

#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/boot/boot_support.hpp"
#include "tests/boot/program_support.hpp"
#include "tests/boot/tray_host.hpp"

namespace vorn::boot_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuitEndLimit = 30s;
constexpr const char* kQuitSignalsLine = "✅ Signal handlers registered (SIGTERM, SIGINT, SIGHUP)";
/// The plugin every row has, and the one whose initialize() never ends in time.
constexpr const char* kQuitPlain = "p-exit";
constexpr const char* kQuitSlowStart = "p-slow";

enum class QuitBy { window_close, ctrl_q, tray_quit, sigterm, sigint, sighup };
enum class PluginDoes { nothing, slow_shutdown, slow_initialize, hanging_destructor };
enum class MeanwhileComes { nothing, sigterm, relaunch };

struct QuitRow {
  const char* name;
  QuitBy quit;
  PluginDoes plugin;
  MeanwhileComes meanwhile;
};

// One row per way of quitting, then each plugin behaviour and each arrival
// during the exit with the quits where they made the exit fail.
const QuitRow kQuitRows[] = {
    {"window close", QuitBy::window_close, PluginDoes::nothing, MeanwhileComes::nothing},
    {"Ctrl+Q", QuitBy::ctrl_q, PluginDoes::nothing, MeanwhileComes::nothing},
    {"tray Quit", QuitBy::tray_quit, PluginDoes::nothing, MeanwhileComes::nothing},
    {"SIGTERM", QuitBy::sigterm, PluginDoes::nothing, MeanwhileComes::nothing},
    {"SIGINT", QuitBy::sigint, PluginDoes::nothing, MeanwhileComes::nothing},
    {"SIGHUP", QuitBy::sighup, PluginDoes::nothing, MeanwhileComes::nothing},
    {"window close, slow shutdown()", QuitBy::window_close, PluginDoes::slow_shutdown, MeanwhileComes::nothing},
    {"SIGHUP, slow shutdown()", QuitBy::sighup, PluginDoes::slow_shutdown, MeanwhileComes::nothing},
    {"window close, initialize() still running", QuitBy::window_close, PluginDoes::slow_initialize,
     MeanwhileComes::nothing},
    {"Ctrl+Q, initialize() still running", QuitBy::ctrl_q, PluginDoes::slow_initialize, MeanwhileComes::nothing},
    {"SIGTERM, initialize() still running", QuitBy::sigterm, PluginDoes::slow_initialize, MeanwhileComes::nothing},
    {"window close, destructor joins a blocked thread", QuitBy::window_close, PluginDoes::hanging_destructor,
     MeanwhileComes::nothing},
    {"window close, SIGTERM during the exit", QuitBy::window_close, PluginDoes::slow_shutdown,
     MeanwhileComes::sigterm},
    {"tray Quit, SIGTERM during the exit", QuitBy::tray_quit, PluginDoes::slow_shutdown, MeanwhileComes::sigterm},
    {"window close, relaunch during the exit", QuitBy::window_close, PluginDoes::slow_shutdown,
     MeanwhileComes::relaunch},
};

/// What one row's program needs: its home, the plugins, the environment,
/// and a tray host for the rows that quit from the tray.
struct QuitSetup {
  BootDir dir{"data/vorn.app"};
  fs::path record = dir.root() / "plugin.log";
  std::optional<FakeTrayHost> tray;
  std::vector<std::string> env;
  std::vector<std::string> plugins;
};

void quit_stage_plugin(const QuitSetup& s, const std::string& id) {
  fs::create_directories(s.dir.plugins() / id);
  fs::copy_file(BOOT_PLUGIN_PATH, s.dir.plugins() / id / "plugin.so");
}

void prepare_row(QuitSetup& s, const QuitRow& row) {
  s.plugins.push_back(kQuitPlain);
  s.env.push_back("VORN_BOOT_PLUGIN_LOG=" + s.record.string());
  switch (row.plugin) {
    case PluginDoes::nothing:
      break;
    case PluginDoes::slow_shutdown:
      // Within the exit limit (6 s), long enough for a signal or a launch to
      // arrive while it runs.
      s.env.push_back(std::string("VORN_BOOT_PLUGIN_SLOW_SHUTDOWN=") + kQuitPlain + ":3000");
      break;
    case PluginDoes::slow_initialize:
      // Loaded after the plain one (the store lists ids in order).
      s.plugins.push_back(kQuitSlowStart);
      s.env.push_back(std::string("VORN_BOOT_PLUGIN_SLEEP=") + kQuitSlowStart + ":40000");
      break;
    case PluginDoes::hanging_destructor:
      s.env.push_back(std::string("VORN_BOOT_PLUGIN_HANG_DESTROY=") + kQuitPlain);
      break;
  }
  for (const auto& id : s.plugins) quit_stage_plugin(s, id);
  if (row.quit == QuitBy::tray_quit) {
    s.tray.emplace(/*own_watcher=*/true);
    ASSERT_TRUE(s.tray->ready());
    s.env.push_back(s.tray->bus_env());
    s.env.push_back("NO_AT_BRIDGE=1");
    std::ofstream(s.dir.data() / "vorn-native-settings.json") << R"({"closeToTray": true})";
  }
}

/// Up and ready for the row's quit: signals taken over, the window shown,
/// and the plugins started (the slow one inside initialize()).
void wait_until_ready(QuitSetup& s, const QuitRow& row, const Program& p) {
  ASSERT_TRUE(wait_for_text(p, p.out, kQuitSignalsLine)) << slurp_file(p.out);
  if (row.plugin == PluginDoes::slow_initialize) {
    ASSERT_TRUE(wait_for_text(p, s.record, std::string(kQuitSlowStart) + ":initialize")) << slurp_file(p.out);
  } else {
    ASSERT_TRUE(wait_for_text(p, p.out, kReadyLine)) << slurp_file(p.out);
  }
  ASSERT_TRUE(holds_within([&] { return ProgramWindow::exists(p.pid); }, kQuitEndLimit)) << slurp_file(p.out);
  if (row.quit == QuitBy::tray_quit) {
    ASSERT_TRUE(wait_for_text(p, p.out, "tray icon created")) << slurp_file(p.out);
    ASSERT_TRUE(s.tray->wait_for_item()) << slurp_file(p.out);
  }
}

int quit_menu_entry(FakeTrayHost& tray, const std::string& label) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    for (const auto& e : tray.menu())
      if (e.label == label) return e.id;
    std::this_thread::sleep_for(100ms);
  }
  return -1;
}

void quit_as_the_row_says(QuitSetup& s, const QuitRow& row, const Program& p) {
  switch (row.quit) {
    case QuitBy::window_close: {
      ProgramWindow window(p.pid);
      ASSERT_TRUE(window.found()) << slurp_file(p.out);
      window.request_close();
      break;
    }
    case QuitBy::ctrl_q: {
      ProgramWindow window(p.pid);
      ASSERT_TRUE(window.found()) << slurp_file(p.out);
      const std::string command = "xdotool windowfocus --sync " + std::to_string(window.id()) + " key ctrl+q";
      ASSERT_EQ(std::system(command.c_str()), 0);
      break;
    }
    case QuitBy::tray_quit: {
      const int quit = quit_menu_entry(*s.tray, "Quit Vorn");
      ASSERT_GE(quit, 0) << slurp_file(p.out);
      ASSERT_TRUE(s.tray->click(quit));
      break;
    }
    case QuitBy::sigterm:
      ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
      break;
    case QuitBy::sigint:
      ASSERT_EQ(::kill(p.pid, SIGINT), 0);
      break;
    case QuitBy::sighup:
      ASSERT_EQ(::kill(p.pid, SIGHUP), 0);
      break;
  }
}

std::string quit_problem_of(const std::optional<int>& status) {
  if (!status) return "still running (killed by the test)";
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  if (WIFSIGNALED(*status)) return "ended by signal " + std::to_string(WTERMSIG(*status));
  return "exit status " + std::to_string(WEXITSTATUS(*status));
}

/// Every plugin that finished initialize() was shut down once; none was
/// destroyed at exit.
void expect_every_started_plugin_shut_down(const QuitSetup& s) {
  const std::string steps = slurp_file(s.record);
  for (const auto& id : s.plugins) {
    if (id == kQuitSlowStart) continue;  // still inside initialize() at the quit
    if (steps.find(id + ":initialize\n") == std::string::npos) continue;
    EXPECT_EQ(count_of(steps, id + ":shutdown\n"), 1u) << id << "\n" << steps;
  }
  EXPECT_EQ(steps.find(":destroy-started"), std::string::npos) << "an instance was destroyed at exit\n" << steps;
}

/// The environment of the start after the row's: the same plugins without
/// their slow steps, logging elsewhere, and no tray (its window close quits).
std::vector<std::string> next_start_env(const QuitSetup& s) {
  std::error_code ignored;
  fs::remove(s.dir.data() / "vorn-native-settings.json", ignored);
  return {"VORN_BOOT_PLUGIN_LOG=" + (s.dir.root() / "next-plugin.log").string()};
}

/// A start over the same data: nobody quarantined, no safe mode.
void expect_next_start_blames_nobody(const std::string& out) {
  EXPECT_EQ(out.find("quarantining"), std::string::npos) << out;
  EXPECT_EQ(out.find("entering safe mode"), std::string::npos) << out;
}

/// Closes the window of a start made for the checks and waits for its end.
void close_and_expect_clean_end(const Program& p) {
  ProgramWindow window(p.pid);
  ASSERT_TRUE(window.found()) << slurp_file(p.out);
  window.request_close();
  EXPECT_EQ(quit_problem_of(wait_for_end(p, kQuitEndLimit)), "") << slurp_file(p.out);
}

/// How GoogleTest and ctest show a row: by its name.
void PrintTo(const QuitRow& row, std::ostream* os) { *os << row.name; }

/// The row's name as a test name: its words joined, each capitalised
/// ("window close, slow shutdown()" gives "WindowCloseSlowShutdown").
std::string quit_row_test_name(const ::testing::TestParamInfo<QuitRow>& info) {
  std::string name;
  bool word_start = true;
  for (const char* c = info.param.name; *c; ++c) {
    const bool alnum = std::isalnum(static_cast<unsigned char>(*c)) != 0;
    if (alnum) name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
    word_start = !alnum;
  }
  return name;
}

// Each row is a test of its own: a row starts the program twice, and all
// fifteen rows in one test took 180 s to more than ctest's 300 s on two
// loaded cores.
class QuitProgram : public ::testing::TestWithParam<QuitRow> {};

TEST_P(QuitProgram, EndsCleanlyWhateverThePluginsDo) {
  const QuitRow& row = GetParam();
  QuitSetup s;
  prepare_row(s, row);
  if (::testing::Test::HasFatalFailure()) return;
  const Program p = start_vorn(s.dir.root(), s.env, "quit");
  wait_until_ready(s, row, p);
  if (::testing::Test::HasFatalFailure()) return;

  const auto quit_at = std::chrono::steady_clock::now();
  quit_as_the_row_says(s, row, p);
  if (::testing::Test::HasFatalFailure()) return;
  std::optional<Program> relaunched;
  if (row.meanwhile != MeanwhileComes::nothing) {
    ASSERT_TRUE(wait_for_text(p, s.record, std::string(kQuitPlain) + ":shutdown-started")) << slurp_file(p.out);
    std::this_thread::sleep_for(1s);  // well inside the 3 s shutdown()
    if (row.meanwhile == MeanwhileComes::sigterm) {
      ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
    }
    if (row.meanwhile == MeanwhileComes::relaunch) {
      relaunched = start_vorn(s.dir.root(), next_start_env(s), "relaunch");
    }
  }
  const auto status = wait_for_end(p, kQuitEndLimit);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quit_at);
  const std::string out = slurp_file(p.out);
  std::printf("exit time, %s: %lld ms\n", row.name, static_cast<long long>(took.count()));

  EXPECT_EQ(quit_problem_of(status), "") << out;
  EXPECT_EQ(out.find("Standard error not fully copied"), std::string::npos) << out;
  EXPECT_EQ(slurp_file(s.dir.data() / "logs" / "vorn.log").find("[fatal-signal]"), std::string::npos);
  expect_every_started_plugin_shut_down(s);
  EXPECT_EQ(s.dir.store().boot_journal.status, plugins::BootStatus::complete);

  // The next start: the launch made during the exit, or a new one.
  const Program next = relaunched ? *relaunched : start_vorn(s.dir.root(), next_start_env(s), "next");
  ASSERT_TRUE(wait_for_text(next, next.out, kReadyLine)) << slurp_file(next.out);
  EXPECT_EQ(slurp_file(next.out).find("already running"), std::string::npos) << slurp_file(next.out);
  EXPECT_TRUE(holds_within([&] { return ProgramWindow::exists(next.pid); }, kQuitEndLimit))
      << slurp_file(next.out);
  expect_next_start_blames_nobody(slurp_file(next.out));
  // The next start's plugins take no part in the row's checks.
  close_and_expect_clean_end(next);
}

INSTANTIATE_TEST_SUITE_P(EveryWayOfQuitting, QuitProgram, ::testing::ValuesIn(kQuitRows), quit_row_test_name);

}  // namespace
}  // namespace vorn::boot_test
