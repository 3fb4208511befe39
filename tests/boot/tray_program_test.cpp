// Server mode in the real program under Xvfb, with a fake tray host on a
// session bus of the test's own: closing the window keeps the process in the
// tray, the tray menu (read and clicked over dbusmenu) brings the window
// back and quits; without a tray host the window closes as usual.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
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

constexpr auto kLimit = 30s;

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

}  // namespace
}  // namespace vorn::boot_test
