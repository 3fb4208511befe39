// Server mode in the real program under Xvfb, with a fake tray host on a
// session bus of the test's own: closing the window keeps the process in the
// tray, the tray menu (read and clicked over dbusmenu) brings the window
// back and quits; without a tray host the window closes as usual.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/context.hpp"
#include "lifecycle/server_mode/server_mode.hpp"
#include "lifecycle/server_mode/state.hpp"
#include "lifecycle/server_mode/tray.hpp"
#include "tests/boot/boot_support.hpp"
#include "tests/boot/page_driver.hpp"
#include "tests/boot/program_support.hpp"
#include "tests/boot/tray_host.hpp"
#include "vorn/shell/core/builder.hpp"
#include "vorn/shell/gtk/diagnostics.hpp"
#include "vorn/web/assets.hpp"

namespace vorn::boot_test {
namespace {

using namespace std::chrono_literals;

// How long a condition may take to come true: the 90 s the other program
// waits allow, since a loaded machine builds and drops web views slowly.
// Each wait ends as soon as its condition holds.
constexpr auto kLimit = 90s;

// Close-to-tray on from the start, as the settings file says.
void write_close_to_tray(const fs::path& home) {
  const fs::path data = home / "data" / "vorn.app";
  fs::create_directories(data);
  std::ofstream(data / "vorn-native-settings.json") << R"({"closeToTray": true})";
}

bool wait_until(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + kLimit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool running(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

int entry_id(const std::vector<TrayMenuEntry>& menu, const std::string& label) {
  for (const auto& e : menu) {
    if (e.label == label) return e.id;
  }
  return -1;
}

TEST(TrayProgram, CloseKeepsTheProcessInTheTrayOpenRebuildsMainQuitExits) {
  FakeTrayHost host(/*own_watcher=*/true);
  ASSERT_TRUE(host.ready());
  TempDir home;
  write_close_to_tray(home.path());
  const Program p = start_vorn(home.path(), {host.bus_env(), "NO_AT_BRIDGE=1"}, "tray");
  ASSERT_TRUE(wait_for_text(p, p.out, "tray icon created")) << slurp_file(p.out);
  ASSERT_TRUE(host.wait_for_item()) << slurp_file(p.out);

  // The menu as a panel shows it: five entries, the status line greyed.
  std::vector<TrayMenuEntry> menu;
  ASSERT_TRUE(wait_until([&] { return (menu = host.menu()).size() == 5; })) << menu.size();
  const struct {
    const char* type;
    const char* label;
    bool enabled;
  } expected[] = {{"", "Open Vorn", true},
                  {"separator", "", true},
                  {"", "Vorn is running in the background", false},
                  {"separator", "", true},
                  {"", "Quit Vorn", true}};
  for (std::size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].type, expected[i].type) << i;
    EXPECT_EQ(menu[i].label, expected[i].label) << i;
    EXPECT_EQ(menu[i].enabled, expected[i].enabled) << i;
    EXPECT_TRUE(menu[i].visible) << i;
  }

  // Closing the window: it goes, the process stays.
  {
    ProgramWindow window(p.pid);
    ASSERT_TRUE(window.found()) << slurp_file(p.out);
    window.request_close();
  }
  ASSERT_TRUE(wait_for_text(p, p.out, "entering server mode (destroying webview, server keeps running)"))
      << slurp_file(p.out);
  EXPECT_TRUE(wait_until([&] { return !ProgramWindow::exists(p.pid); })) << slurp_file(p.out);
  std::this_thread::sleep_for(500ms);  // an exit would have begun by now
  ASSERT_TRUE(running(p.pid)) << slurp_file(p.out);

  // "Open Vorn" builds "main" anew.
  ASSERT_TRUE(host.click(entry_id(menu, "Open Vorn")));
  ASSERT_TRUE(wait_for_text(p, p.out, "main window recreated from server mode")) << slurp_file(p.out);
  EXPECT_TRUE(wait_until([&] { return ProgramWindow::exists(p.pid); })) << slurp_file(p.out);

  // "Quit Vorn" exits with 0 after the plugins shut down.
  ASSERT_TRUE(host.click(entry_id(menu, "Quit Vorn")));
  const auto status = wait_for_end(p, kLimit);
  const std::string out = slurp_file(p.out);
  ASSERT_TRUE(status.has_value()) << "still running after Quit\n" << out;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << out;
  EXPECT_NE(out.find("All plugins shut down successfully"), std::string::npos) << out;
}

TEST(TrayProgram, WithoutATrayHostTheWindowClosesAndTheProgramExits) {
  FakeTrayHost bus(/*own_watcher=*/false);
  ASSERT_TRUE(bus.ready());
  TempDir home;
  write_close_to_tray(home.path());
  const Program p = start_vorn(home.path(), {bus.bus_env(), "NO_AT_BRIDGE=1"}, "no-tray");
  ASSERT_TRUE(wait_for_text(p, p.out, "failed to create tray icon at startup: no system tray")) << slurp_file(p.out);
  {
    ProgramWindow window(p.pid);
    ASSERT_TRUE(window.found()) << slurp_file(p.out);
    window.request_close();
  }
  const auto status = wait_for_end(p, kLimit);
  const std::string out = slurp_file(p.out);
  ASSERT_TRUE(status.has_value()) << "still running after the close\n" << out;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << out;
  EXPECT_NE(out.find("tray unavailable, closing normally instead of server mode: no system tray"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("entering server mode"), std::string::npos) << out;
}


// The page's switch: each click stores the setting through
// set_close_to_tray; without a tray host the page says why there is no icon.
TEST(TrayProgram, ThePageSwitchSetsCloseToTray) {
  TempDir home;
  const fs::path settings = home.path() / "data" / "vorn.app" / "vorn-native-settings.json";
  const Program p = start_vorn(home.path(), {}, "switch");
  ASSERT_TRUE(wait_for_text(p, p.out, "Plugin system ready")) << slurp_file(p.out);
  ProgramWindow window(p.pid);
  ASSERT_TRUE(window.found()) << slurp_file(p.out);
  PageDriver page(p.pid);
  ASSERT_TRUE(page.wait_for_page()) << "the page is not on the accessibility bus\n" << slurp_file(p.out);
  constexpr const char* kSwitch = "Keep running in the tray when the window is closed";

  ASSERT_TRUE(wait_until([&] { return page.toggle(kSwitch); })) << slurp_file(p.out);
  EXPECT_TRUE(wait_until([&] { return slurp_file(settings).find("\"closeToTray\": true") != std::string::npos; }))
      << slurp_file(settings);
  EXPECT_TRUE(wait_until([&] { return page.shows("no system tray"); })) << slurp_file(p.out);

  ASSERT_TRUE(page.toggle(kSwitch));
  EXPECT_TRUE(wait_until([&] { return slurp_file(settings).find("\"closeToTray\": false") != std::string::npos; }))
      << slurp_file(settings);
  (void)wait_for_end(p, 0ms);  // ends it
}

// In this process, on the GTK shell: the page's call is still unanswered
// when server mode destroys its window. The late answer is delivered once
// (a second is refused), reaches no page, and its WebKit objects are
// released on the GTK thread; the window then comes back from another
// thread's restore and loads the page afresh. Removing the icon then takes
// it off the bus.
struct InFlightRun {
  std::mutex m;
  std::condition_variable cv;
  int loads = 0;
  bool done = false;
  std::optional<shell::Responder> held;
  std::vector<bool> answers;    // what each late resolve returned
  bool old_page_went_on = false;  // the old page saw its answer
  std::thread answerer;
  std::thread checker;
  std::vector<std::size_t> menu_sizes;  // the icon's menu before and after its removal
};

TEST(TrayInProcess, ACallInFlightWhenServerModeDestroysTheWindowIsAnsweredOnce) {
  FakeTrayHost host(/*own_watcher=*/true);
  ASSERT_TRUE(host.ready());
  // This process's session bus is the host's (GTK connects to it first
  // here); the tests after this one start their programs as before.
  struct RestoreEnv {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const char* name, const std::string& value) {
      const char* old = std::getenv(name);
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(name, value.c_str(), 1);
    }
    ~RestoreEnv() {
      for (const auto& [name, value] : saved) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
      }
    }
  } env;
  const std::string bus = host.bus_env();
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.substr(bus.find('=') + 1));
  env.set("NO_AT_BRIDGE", "1");
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  const shell::WebKitReleaseCounts released_before = shell::webkit_release_counts();
  auto run = std::make_shared<InFlightRun>();

  shell::AppBuilder builder;
  builder.setup([](shell::AppHandle& app) -> Result<void, std::string> {
    server_mode::init_server_mode(app);
    app.state<server_mode::ServerModeState>()->close_to_tray = true;
    return server_mode::ensure_tray_icon(app);
  });
  builder.invoke_handler([run, &host](shell::Invoke& call) {
    std::lock_guard lock(run->m);
    if (call.command == "test_loaded") {
      call.responder.resolve(++run->loads);
      if (run->loads == 2 && !run->checker.joinable()) {
        // The window is back. Last, the icon's removal takes it off the
        // bus: read its menu before and after, from a thread of its own
        // (the item is served on the GTK thread).
        shell::AppHandle* app = call.app;
        run->checker = std::thread([run, app, &host] {
          std::size_t before = host.wait_for_item() ? host.menu().size() : 0;
          app->post_main([app] { server_mode::remove_tray_icon(*app->state<server_mode::ServerModeState>()); });
          std::size_t after = before;
          for (auto until = std::chrono::steady_clock::now() + kLimit;
               after != 0 && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(50ms);
            after = host.menu().size();
          }
          std::lock_guard lock(run->m);
          run->menu_sizes = {before, after};
          run->done = true;
          run->cv.notify_all();
          app->request_exit(0);
        });
      }
      return true;
    }
    if (call.command == "test_hold") {
      run->held = call.responder;
      if (auto main = call.app->get_window("main")) main->close();
      return true;
    }
    if (call.command == "test_after_hold") {
      run->old_page_went_on = true;
      call.responder.resolve(nullptr);
      return true;
    }
    return false;
  });
  builder.on_window_event([run](shell::AppHandle& app, shell::Window& window, shell::WindowEvent& event) {
    if (window.label() != "main") return;
    if (event.kind == shell::WindowEvent::Kind::CloseRequested) {
      event.prevent_close = server_mode::enter_server_mode(app);
      return;
    }
    if (event.kind != shell::WindowEvent::Kind::Destroyed) return;
    std::lock_guard lock(run->m);
    if (!run->held || run->answerer.joinable()) return;
    // Answered from another thread after the window went, as a task would;
    // then the window is restored from there too.
    run->answerer = std::thread([run, &app] {
      std::this_thread::sleep_for(200ms);
      shell::Responder held;
      {
        std::lock_guard lock(run->m);
        held = *run->held;
        run->held.reset();
      }
      bool first = held.resolve("late");
      bool second = held.resolve("again");
      {
        std::lock_guard lock(run->m);
        run->answers = {first, second};
      }
      server_mode::restore_from_server_mode(app);
    });
  });
  shell::AppContext ctx = context::generate_context(web::embedded_assets());
  ctx.init_scripts.emplace_back(R"JS(
    window.addEventListener("DOMContentLoaded", function () {
      var V = window.__VORN__;
      if (!V) return;
      V.invoke("test_loaded").then(function (n) {
        if (n === 1) V.invoke("test_hold").then(function () { V.invoke("test_after_hold"); });
      });
    });)JS");
  auto app = std::move(builder).build(std::move(ctx));
  ASSERT_TRUE(app) << app.error();
  shell::AppHandle& handle = (*app)->handle();
  std::thread watchdog([run, &handle] {
    std::unique_lock lock(run->m);
    if (!run->cv.wait_for(lock, 90s, [&] { return run->done; })) handle.request_exit(3);
  });
  const int code = (*app)->run([](shell::AppHandle& h, shell::RunEvent& event) {
    // Resident while the window is in the tray, as the program is.
    auto state = h.try_state<server_mode::ServerModeState>();
    if (event.kind == shell::RunEvent::Kind::ExitRequested && !event.exit_code && state && state->in_server_mode) {
      event.prevent_exit = true;
    }
  });
  watchdog.join();
  if (run->answerer.joinable()) run->answerer.join();
  if (run->checker.joinable()) run->checker.join();
  app->reset();

  EXPECT_EQ(code, 0) << "the window did not come back in time";
  std::lock_guard lock(run->m);
  EXPECT_EQ(run->loads, 2);
  EXPECT_EQ(run->answers, (std::vector<bool>{true, false}));
  EXPECT_FALSE(run->old_page_went_on);
  EXPECT_EQ(run->menu_sizes, (std::vector<std::size_t>{5, 0}));
  const shell::WebKitReleaseCounts released = shell::webkit_release_counts();
  EXPECT_EQ(released.off_gtk_thread - released_before.off_gtk_thread, 0u);
}

}  // namespace
}  // namespace vorn::boot_test
