// Server mode and the tray on the headless shell: the main window's states,
// the close-to-tray setting and its file, and the tray menu.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app_builder.hpp"
#include "events/log_capture.hpp"
#include "lifecycle/server_mode/close_to_tray.hpp"
#include "lifecycle/server_mode/server_mode.hpp"
#include "lifecycle/server_mode/tray.hpp"
#include "temp_dir.hpp"
#include "vorn/shell/headless/headless.hpp"

namespace vorn::server_mode {
namespace {

namespace fs = std::filesystem;
using shell::HeadlessApp;
using vorn::log::Level;

constexpr const char* kTarget = "Vorn::server_mode";

// The headless application with the program's handlers (window close of
// "main", the command table), "main thread" work queued until pump().
struct Fixture {
  vorn::test_support::TempDir dir;
  vorn::testing::LogCapture logs;
  std::unique_ptr<HeadlessApp> app;

  explicit Fixture(bool with_window_config = true) {
    shell::AppBuilder b;
    app_builder::install_handlers(b);
    shell::AppContext ctx;
    ctx.product_name = "Vorn";
    ctx.identifier = "vorn.test";
    if (with_window_config) ctx.windows.push_back(shell::WindowConfig{.title = "Vorn"});
    ctx.default_icon = shell::WindowIcon{1, 1, {1, 2, 3, 255}};
    HeadlessApp::Options opts;
    opts.main_thread = HeadlessApp::MainThread::Queued;
    opts.data_dir = dir.path() / "data";
    auto built = HeadlessApp::build(std::move(b), std::move(ctx), opts);
    if (!built) throw std::runtime_error(built.error());
    app = std::move(*built);
  }

  ServerModeState& state() { return *app->state<ServerModeState>(); }
  fs::path settings() const { return dir.path() / "data" / kSettingsFile; }
  void write_settings(const std::string& text) {
    fs::create_directories(settings().parent_path());
    std::ofstream(settings(), std::ios::trunc) << text;
  }
  std::size_t lines(Level level, std::string_view text) { return logs.find(kTarget, level, text).size(); }
  std::string set_close_to_tray(bool on) {
    auto reply = app->invoke(HeadlessApp::main_origin(), "set_close_to_tray", nlohmann::json{{"enabled", on}}).get();
    return (reply.ok ? "" : "error ") + reply.value.dump();
  }
  // Runs main-thread work until `n` closures ran in all: the teardown comes
  // from a thread of its own, so it may be queued a moment later.
  void pump_until(std::size_t n) {
    std::size_t ran = 0;
    for (int i = 0; i < 2000 && ran < n; ++i) {
      ran += app->pump();
      if (ran < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(ran, n);
  }
  std::size_t live_trays() {
    std::size_t n = 0;
    for (const auto& t : app->trays()) n += t.removed ? 0 : 1;
    return n;
  }
};

TEST(ServerMode, CloseWithCloseToTrayKeepsTheProcessInTheTrayAndOpenBringsMainBack) {
  Fixture f;
  init_server_mode(*f.app);
  EXPECT_TRUE(f.app->trays().empty());  // off by default: no icon at start
  ASSERT_EQ(f.set_close_to_tray(true), "null");

  // The tray as built: id, tooltip, icon, menu on left click, five entries.
  auto trays = f.app->trays();
  ASSERT_EQ(trays.size(), 1u);
  EXPECT_EQ(trays[0].id, "vorn-tray");
  EXPECT_EQ(trays[0].tooltip, "Vorn");
  EXPECT_TRUE(trays[0].has_icon);
  EXPECT_TRUE(trays[0].menu_on_left_click);
  using K = shell::MenuEntry::Kind;
  const struct {
    K kind;
    const char* id;
    const char* text;
    bool enabled;
  } expected[] = {{K::Item, "tray-open", "Open Vorn", true},
                  {K::Separator, "", "", true},
                  {K::Item, "tray-status", "Vorn is running in the background", false},
                  {K::Separator, "", "", true},
                  {K::Item, "tray-quit", "Quit Vorn", true}};
  ASSERT_EQ(trays[0].menu.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = trays[0].menu[i];
    EXPECT_EQ(e.kind, expected[i].kind) << i;
    EXPECT_EQ(e.id, expected[i].id) << i;
    EXPECT_EQ(e.text, expected[i].text) << i;
    EXPECT_EQ(e.enabled, expected[i].enabled) << i;
    EXPECT_TRUE(e.accelerator.empty()) << i;
  }

  // Windowed -> Entering: the close is prevented, the window still exists.
  EXPECT_FALSE(f.app->request_close("main"));
  EXPECT_TRUE(f.state().in_server_mode);
  EXPECT_EQ(f.lines(Level::Info, "entering server mode (destroying webview, server keeps running)"), 1u);
  EXPECT_NE(f.app->get_window("main"), nullptr);
  // Entering -> Server mode: the posted teardown destroys it.
  f.pump_until(1);
  EXPECT_EQ(f.app->get_window("main"), nullptr);
  EXPECT_EQ(f.app->window_ops(), std::vector<std::string>{"main:destroy"});
  // The shell's exit request after the last window is refused: resident.
  shell::RunEvent last_window{shell::RunEvent::Kind::ExitRequested};
  f.app->send_run_event(&app_builder::on_run_event, last_window);
  EXPECT_TRUE(last_window.prevent_exit);

  // "Status" cannot be clicked; "Open Vorn" builds "main" anew and focuses it.
  EXPECT_FALSE(f.app->activate_tray_item("tray-status"));
  ASSERT_TRUE(f.app->activate_tray_item("tray-open"));
  EXPECT_FALSE(f.state().in_server_mode);
  f.pump_until(1);
  EXPECT_NE(f.app->get_window("main"), nullptr);
  EXPECT_EQ(f.app->window_ops(), (std::vector<std::string>{"main:destroy", "main:create", "main:focus"}));
  EXPECT_EQ(f.lines(Level::Info, "main window recreated from server mode"), 1u);

  // "Open Vorn" while the window exists raises it.
  ASSERT_TRUE(f.app->activate_tray_item("tray-open"));
  f.pump_until(1);
  auto ops = f.app->window_ops();
  EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
            (std::vector<std::string>{"main:unminimize", "main:show", "main:focus"}));
  EXPECT_EQ(f.app->trays().size(), 1u);  // neither entering nor restoring removes the icon

  // "Quit Vorn": shutting down, exit code 0; a later close is not kept.
  ASSERT_TRUE(f.app->activate_tray_item("tray-quit"));
  EXPECT_TRUE(f.state().shutting_down);
  EXPECT_EQ(f.app->exit_requests(), std::vector<int>{0});
  EXPECT_TRUE(f.app->request_close("main"));
  EXPECT_FALSE(f.state().in_server_mode);
}

TEST(ServerMode, ARestoreBetweenCloseAndTeardownKeepsTheWindow) {
  Fixture f;
  init_server_mode(*f.app);
  ASSERT_EQ(f.set_close_to_tray(true), "null");
  EXPECT_FALSE(f.app->request_close("main"));
  restore_from_server_mode(*f.app);
  f.pump_until(2);  // the teardown and the recreate, in either order
  EXPECT_EQ(f.lines(Level::Info, "server mode cancelled before teardown; keeping window"), 1u);
  EXPECT_NE(f.app->get_window("main"), nullptr);
  auto ops = f.app->window_ops();
  EXPECT_EQ(ops, (std::vector<std::string>{"main:unminimize", "main:show", "main:focus"}));
  EXPECT_EQ(f.lines(Level::Info, "main window recreated"), 0u);
}

TEST(ServerMode, SetCloseToTrayKeepsOneIconAndTheSettingsFile) {
  Fixture f;
  init_server_mode(*f.app);
  // Off with no icon: success, no line.
  EXPECT_EQ(f.set_close_to_tray(false), "null");
  EXPECT_EQ(f.lines(Level::Info, "tray icon removed"), 0u);
  EXPECT_TRUE(f.app->trays().empty());
  std::ifstream in(f.settings());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{\n  \"closeToTray\": false\n}");

  // On twice: one icon, one line.
  EXPECT_EQ(f.set_close_to_tray(true), "null");
  EXPECT_EQ(f.set_close_to_tray(true), "null");
  EXPECT_EQ(f.app->trays().size(), 1u);
  EXPECT_EQ(f.lines(Level::Info, "tray icon created"), 1u);
  EXPECT_TRUE(read_close_to_tray(*f.app));

  // Off: removed (handlers released), a close quits; on again: one icon.
  EXPECT_EQ(f.set_close_to_tray(false), "null");
  EXPECT_EQ(f.lines(Level::Info, "tray icon removed"), 1u);
  EXPECT_EQ(f.live_trays(), 0u);
  EXPECT_FALSE(f.app->activate_tray_item("tray-quit"));
  EXPECT_EQ(f.set_close_to_tray(true), "null");
  EXPECT_EQ(f.live_trays(), 1u);
  EXPECT_EQ(f.lines(Level::Info, "tray icon created"), 2u);
  EXPECT_EQ(f.set_close_to_tray(false), "null");
  EXPECT_TRUE(f.app->request_close("main"));
}

TEST(ServerMode, TheStoredSettingReadsAsABooleanOnly) {
  const struct {
    const char* file;  // nullptr: no file
    bool on;
  } cases[] = {
      {nullptr, false},
      {R"({"closeToTray": true})", true},
      {R"({"closeToTray": false})", false},
      {R"({"closeToTray": "true"})", false},
      {R"({"closeToTray": 1})", false},
      {R"({"other": true})", false},
      {R"({"closeToTray": tr)", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.file != nullptr) f.write_settings(c.file);
    init_server_mode(*f.app);
    EXPECT_EQ(f.state().close_to_tray.load(), c.on) << (c.file ? c.file : "no file");
    EXPECT_EQ(f.app->trays().size(), c.on ? 1u : 0u) << (c.file ? c.file : "no file");
    EXPECT_FALSE(f.state().in_server_mode);
    EXPECT_FALSE(f.state().shutting_down);
  }
}

TEST(ServerMode, WithoutATrayHostTheWindowClosesNormally) {
  Fixture f;
  f.app->set_tray_host_available(false);
  f.write_settings(R"({"closeToTray": true})");
  init_server_mode(*f.app);
  EXPECT_EQ(f.lines(Level::Warn, std::string("failed to create tray icon at startup: ") + shell::kNoTrayHostText),
            1u);
  EXPECT_TRUE(f.state().close_to_tray);
  // The command: the flag holds the new value, the reply says why no icon.
  EXPECT_EQ(f.set_close_to_tray(true), "error " + nlohmann::json(shell::kNoTrayHostText).dump());
  EXPECT_TRUE(f.state().close_to_tray);
  EXPECT_TRUE(f.app->request_close("main"));
  EXPECT_EQ(f.lines(Level::Warn, std::string("tray unavailable, closing normally instead of server mode: ") +
                                     shell::kNoTrayHostText),
            1u);
  EXPECT_FALSE(f.state().in_server_mode);
}

// The icon was made while a host was there; the host has gone since (the
// panel restarted or crashed): a close then quits instead of leaving a
// process with no window and no icon.
TEST(ServerMode, ACloseAfterTheTrayHostWentAwayQuits) {
  Fixture f;
  f.write_settings(R"({"closeToTray": true})");
  init_server_mode(*f.app);
  ASSERT_EQ(f.app->trays().size(), 1u);
  f.app->set_tray_host_available(false);
  EXPECT_TRUE(f.app->request_close("main"));
  EXPECT_EQ(f.lines(Level::Warn, "tray icon not shown (the tray host has gone), closing normally instead of server mode"),
            1u);
  EXPECT_FALSE(f.state().in_server_mode);
}

TEST(ServerMode, ACloseAfterTheExitStartedIsNotKept) {
  Fixture f;
  init_server_mode(*f.app);
  ASSERT_EQ(f.set_close_to_tray(true), "null");
  f.state().shutting_down = true;
  EXPECT_TRUE(f.app->request_close("main"));
  EXPECT_FALSE(f.state().in_server_mode);
}

TEST(ServerMode, RecreateWithoutAWindowDefinitionLogsAndBuildsNothing) {
  Fixture f(/*with_window_config=*/false);
  init_server_mode(*f.app);
  restore_from_server_mode(*f.app);
  f.pump_until(1);
  EXPECT_EQ(f.lines(Level::Error, "no window config found; cannot restore window"), 1u);
  EXPECT_TRUE(f.app->window_labels().empty());
}

}  // namespace
}  // namespace vorn::server_mode
