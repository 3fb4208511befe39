// The `vorn` program itself under a display: a second launch opens nothing,
// ends with status 0 and brings the first one's window forward, or back
// when it lives in the tray; a link on its command line reaches the first
// one's page once, as "deep-link-received" with the whole URL, while the log
// keeps the URL's query to itself. And the run command's desktop entry.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/boot/boot_support.hpp"
#include "tests/boot/page_driver.hpp"
#include "tests/boot/program_support.hpp"
#include "tests/boot/tray_host.hpp"

namespace vorn::boot_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFocusLine = "🪟 Brought existing Vorn window to focus (single instance)";
constexpr const char* kStartLine = "🚀 Starting Vorn";

// The first program's page entries of "deep-link-received", once there are
// `want` of them or the wait is over.
std::vector<std::string> deep_link_entries(PageDriver& page, std::size_t want) {
  std::vector<std::string> found;
  for (auto until = std::chrono::steady_clock::now() + 45s; std::chrono::steady_clock::now() < until;) {
    found.clear();
    for (auto& entry : page.event_list()) {
      if (entry.find("deep-link-received") != std::string::npos) found.push_back(entry);
    }
    if (found.size() >= want) break;
    std::this_thread::sleep_for(200ms);
  }
  return found;
}

TEST(InstanceProgram, SecondLaunchFocusesTheFirstAndItsLinkReachesThePage) {
  TempDir home;
  const Program first = start_vorn(home.path(), {}, "first");
  ASSERT_TRUE(wait_for_text(first, first.out, kReadyLine)) << slurp_file(first.out);
  PageDriver page(first.pid);
  ASSERT_TRUE(page.wait_for_page()) << slurp_file(first.out);

  // Without a link: focus, and no event.
  const Program plain = start_vorn(home.path(), {}, "plain");
  auto status = wait_for_end(plain, 60s);
  const std::string plain_out = slurp_file(plain.out);
  ASSERT_TRUE(status.has_value()) << "the second launch kept running\n" << plain_out;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << plain_out;
  EXPECT_EQ(plain_out.find(kStartLine), std::string::npos) << "the second launch set up an application\n"
                                                           << plain_out;
  ASSERT_TRUE(wait_for_text(first, first.out, kFocusLine)) << slurp_file(first.out);

  // With a link: one "deep-link-received" on the first one's page.
  const std::string link = "vorn://item/42?token=s3cret";
  const Program linked = start_vorn(home.path(), {}, "linked", {link});
  status = wait_for_end(linked, 60s);
  ASSERT_TRUE(status.has_value()) << slurp_file(linked.out);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << slurp_file(linked.out);
  const auto entries = deep_link_entries(page, 1);
  ASSERT_EQ(entries.size(), 1u) << slurp_file(first.out);
  EXPECT_NE(entries[0].find(link), std::string::npos) << entries[0];
  // Read again a little later: a duplicate would be a second entry.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(deep_link_entries(page, 0).size(), 1u);

  const std::string out = slurp_file(first.out);
  EXPECT_EQ(count_of(out, kFocusLine), 2u) << out;
  EXPECT_NE(out.find("🔗 [DeepLink] Received URL while running: vorn://item/42"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;

  ProgramWindow window(first.pid);
  ASSERT_TRUE(window.found());
  window.request_close();
  status = wait_for_end(first, 30s);
  ASSERT_TRUE(status.has_value()) << slurp_file(first.out);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << slurp_file(first.out);
  // The socket went with the first one: the next launch is a program of its own.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.path() / "runtime" / "vorn-instance.sock")));
}

// A launch from another login session (the same home, a runtime folder of
// its own) never becomes a second program over the same data folder: it is
// handed to the running one through the socket folder that one named in the
// data folder's lock file, and where that cannot be reached it ends with the
// reason; the first one runs on alone.
TEST(InstanceProgram, ALaunchFromAnotherSessionSharesNoDataFolder) {
  TempDir home;
  const Program first = start_vorn(home.path(), {}, "first");
  ASSERT_TRUE(wait_for_text(first, first.out, kReadyLine)) << slurp_file(first.out);
  const fs::path other_runtime = home.path() / "other-runtime";
  fs::create_directories(other_runtime);
  fs::permissions(other_runtime, fs::perms::owner_all, fs::perm_options::replace);
  const std::string other_session = "XDG_RUNTIME_DIR=" + other_runtime.string();

  const Program handed = start_vorn(home.path(), {other_session}, "other-session");
  auto status = wait_for_end(handed, 60s);
  ASSERT_TRUE(status.has_value()) << "a second program started on the same data folder\n" << slurp_file(handed.out);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << slurp_file(handed.out);
  EXPECT_EQ(slurp_file(handed.out).find(kStartLine), std::string::npos) << slurp_file(handed.out);
  ASSERT_TRUE(wait_for_text(first, first.out, kFocusLine)) << slurp_file(first.out);

  // The owner's socket out of reach: the lock file names a folder nobody listens in.
  const fs::path lock_file = home.path() / "data" / "vorn.app" / "vorn.lock";
  ASSERT_TRUE(fs::exists(lock_file));
  std::ofstream(lock_file, std::ios::trunc) << (home.path() / "unreachable").string();
  const Program refused = start_vorn(home.path(), {other_session}, "refused");
  status = wait_for_end(refused, 60s);
  const std::string refused_out = slurp_file(refused.out);
  ASSERT_TRUE(status.has_value()) << "a second program started on the same data folder\n" << refused_out;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << "\n" << refused_out;
  EXPECT_NE(refused_out.find("another Vorn program is running with the data folder " +
                             (home.path() / "data" / "vorn.app").string()),
            std::string::npos)
      << refused_out;
  EXPECT_EQ(refused_out.find(kStartLine), std::string::npos) << refused_out;

  EXPECT_EQ(::waitpid(first.pid, nullptr, WNOHANG), 0) << slurp_file(first.out);
  kill(first.pid, SIGKILL);
  (void)wait_for_end(first, 10s);
}

// Resident in the tray (a fake tray host on a bus of the test's own), the
// program has no window: a second launch with a link rebuilds it.
TEST(InstanceProgram, SecondLaunchInServerModeBringsTheWindowBack) {
  FakeTrayHost host(/*own_watcher=*/true);
  ASSERT_TRUE(host.ready());
  TempDir home;
  const fs::path data = home.path() / "data" / "vorn.app";
  fs::create_directories(data);
  std::ofstream(data / "vorn-native-settings.json") << R"({"closeToTray": true})";
  const Program first = start_vorn(home.path(), {host.bus_env(), "NO_AT_BRIDGE=1"}, "resident");
  ASSERT_TRUE(wait_for_text(first, first.out, "tray icon created")) << slurp_file(first.out);
  {
    ProgramWindow window(first.pid);
    ASSERT_TRUE(window.found()) << slurp_file(first.out);
    window.request_close();
  }
  ASSERT_TRUE(wait_for_text(first, first.out, "entering server mode")) << slurp_file(first.out);
  for (auto until = std::chrono::steady_clock::now() + 30s;
       ProgramWindow::exists(first.pid) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(ProgramWindow::exists(first.pid)) << slurp_file(first.out);

  const Program second = start_vorn(home.path(), {host.bus_env(), "NO_AT_BRIDGE=1"}, "second", {"vorn://open"});
  const auto status = wait_for_end(second, 60s);
  ASSERT_TRUE(status.has_value()) << slurp_file(second.out);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << slurp_file(second.out);
  // The program logs the rebuild while it runs, and the two lines below
  // after it: each is waited for, since a loaded machine writes them later.
  ASSERT_TRUE(wait_for_text(first, first.out, "main window recreated from server mode")) << slurp_file(first.out);
  EXPECT_TRUE(wait_for_text(first, first.out, "🪟 Restored Vorn window from server mode (single instance)"))
      << slurp_file(first.out);
  EXPECT_TRUE(wait_for_text(first, first.out, "🔗 [DeepLink] Received URL while running: vorn://open"))
      << slurp_file(first.out);
  // The window is rebuilt once; the link is taken after it (its page is not
  // loaded yet, so the page does not get it).
  const std::string out = slurp_file(first.out);
  EXPECT_EQ(count_of(out, "main window recreated from server mode"), 1u) << out;
  ProgramWindow window(first.pid);
  EXPECT_TRUE(window.found()) << out;
  kill(first.pid, SIGKILL);
  (void)wait_for_end(first, 10s);
}

std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof(buf), f) != nullptr) out += buf;
    ::pclose(f);
  }
  return out;
}

// The run command's desktop entry, installed for a user of a temporary
// home: it names the program and the scheme, and gio answers with it.
TEST(InstanceProgram, DesktopEntryHandlesTheScheme) {
  TempDir home;
  const std::string env = "HOME='" + home.path().string() + "' XDG_DATA_HOME='" + (home.path() / "data").string() +
                          "' XDG_CONFIG_HOME='" + (home.path() / "config").string() + "' ";
  ASSERT_EQ(std::system((env + "bash " VORN_SOURCE_DIR "/scripts/desktop-entry.sh " VORN_PROGRAM).c_str()), 0);
  const std::string entry = slurp_file(home.path() / "data" / "applications" / "vorn.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/vorn;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Exec=\"" + fs::canonical(VORN_PROGRAM).string() + "\" %u\n"), std::string::npos) << entry;
  const std::string answer = run_capture(env + "gio mime x-scheme-handler/vorn");
  EXPECT_NE(answer.find("x-scheme-handler/vorn”: vorn.desktop"), std::string::npos) << answer;
}

}  // namespace
}  // namespace vorn::boot_test
