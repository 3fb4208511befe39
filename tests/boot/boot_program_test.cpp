// The `vorn` program itself under a display, with boot test plugins in a
// temporary data directory: a plugin kills the first start while it loads;
// the next start quarantines it, enters safe mode and reports ready; once
// safe mode is cleared the start after loads the other plugins in order.
// And quitting: by closing the window (WM_DELETE_WINDOW, as a window
// manager sends it) or with Ctrl+Q, also while a plugin is still starting.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/plugin_store.hpp"
#include "tests/boot/boot_support.hpp"

// Last: Xlib defines macros (None, Status, Bool...) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace vorn::boot_test {
namespace {

using namespace std::chrono_literals;

std::string slurp_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Program {
  pid_t pid = 0;
  fs::path out;
};

Program start_vorn(const fs::path& home, const std::vector<std::string>& extra_env, const std::string& tag) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_DATA_HOME=")) continue;
    env.push_back(kv);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  Program p;
  p.out = home / ("out-" + tag + ".log");
  std::string program = VORN_PROGRAM;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char* argv[] = {program.data(), nullptr};
  EXPECT_EQ(posix_spawn(&p.pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return p;
}

/// Waits until the output holds `text` or the program ended; then kills it.
/// Returns the output and the wait status.
std::pair<std::string, int> run_until(const Program& p, const std::string& text) {
  int status = 0;
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;) {
    if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
      ended = true;
      break;
    }
    if (slurp_file(p.out).find(text) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  if (!ended) {
    kill(p.pid, SIGKILL);
    waitpid(p.pid, &status, 0);
  }
  return {slurp_file(p.out), ended ? status : 0};
}

constexpr const char* kReadyLine = "✅ Plugin system ready, notifying frontend";

/// Waits up to `limit` for the program to end; kills it when it does not.
/// The wait status, or nothing when it had to be killed.
std::optional<int> wait_for_end(const Program& p, std::chrono::milliseconds limit) {
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (waitpid(p.pid, &status, WNOHANG) == p.pid) return status;
    std::this_thread::sleep_for(50ms);
  }
  kill(p.pid, SIGKILL);
  waitpid(p.pid, &status, 0);
  return std::nullopt;
}

/// Waits until `file` holds `text` (or the program ended).
bool wait_for_text(const Program& p, const fs::path& file, const std::string& text) {
  for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;) {
    if (slurp_file(file).find(text) != std::string::npos) return true;
    if (kill(p.pid, 0) != 0) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

/// The program's mapped top-level window that takes WM_DELETE_WINDOW, as
/// found on the display; no window manager runs under Xvfb.
class ProgramWindow {
 public:
  explicit ProgramWindow(pid_t pid) : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    // Other tests' windows on the shared display can go between listing and
    // asking about them: such a request fails and the window is skipped,
    // instead of Xlib's default handler ending the test.
    previous_handler_ = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    for (auto until = std::chrono::steady_clock::now() + 60s; !window_ && std::chrono::steady_clock::now() < until;) {
      window_ = find(pid);
      if (!window_) std::this_thread::sleep_for(100ms);
    }
  }
  ~ProgramWindow() {
    if (display_ == nullptr) return;
    XCloseDisplay(display_);
    XSetErrorHandler(previous_handler_);
  }
  [[nodiscard]] bool found() const { return window_ != 0; }
  [[nodiscard]] Window id() const { return window_; }

  /// What a window manager sends when the user closes the window.
  void request_close() {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window_;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window_, False, NoEventMask, &e);
    XFlush(display_);
  }

 private:
  Window find(pid_t pid) {
    const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window hit = 0;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) return 0;
    for (unsigned i = 0; i < count && hit == 0; ++i) {
      XWindowAttributes attrs{};
      if (XGetWindowAttributes(display_, children[i], &attrs) == 0 || attrs.map_state != IsViewable) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                             &after, &data) == Success &&
          data != nullptr && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
        hit = children[i];
      }
      if (data != nullptr) XFree(data);
    }
    if (children != nullptr) XFree(children);
    return hit;
  }

  Display* display_;
  Window window_ = 0;
  XErrorHandler previous_handler_ = nullptr;
};

/// Ctrl+Q pressed in the window (the shell's menu accelerator for quit).
void press_quit_keys(Window window) {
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
