#include "tests/boot/program_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "stacks.hpp"

// Last: Xlib defines macros (None, Status, Bool...) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace vorn::boot_test {

using namespace std::chrono_literals;

namespace {

// Starts `argv` with the write end of a pipe as its descriptor 3 and reads
// the line it writes there once it is ready (Xvfb's display number,
// dbus-daemon's address); empty when it ended or took 30 s without one.
// Its output goes to /dev/null: a server left behind by a test process that
// crashed then holds no pipe of ctest's open.
std::string spawn_until_ready_line(std::vector<std::string> argv, pid_t& pid) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string line;
  pollfd ready{fds[0], POLLIN, 0};
  for (char c = 0; pid > 0 && poll(&ready, 1, 30'000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n';) line += c;
  close(fds[0]);
  return line;
}

// Each test process shows its programs on an X display of its own and
// gives them a session bus of its own: keys typed into a program's window
// go to that display's focus alone, and the program's page is looked for on
// that session's accessibility bus, so the tests run side by side. Set up
// before the first test, before anything opens a display or starts a child.
class OwnDisplayAndBus : public ::testing::Environment {
 public:
  void SetUp() override {
    // -displayfd: the first free display number, written once it listens
    // (on its file socket under /tmp/.X11-unix too). -noreset: by default
    // the server resets each time its last client leaves, and closes every
    // connection that arrives while it does; a program started just after
    // the previous one ended (or after the check below) then failed with
    // "cannot open display".
    const std::string number = spawn_until_ready_line(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"}, xvfb_);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + number).c_str(), 1);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "the display :" << number << " takes no connection";
    XCloseDisplay(display);
    // The accessibility bus the session bus starts has its socket at
    // "$XDG_RUNTIME_DIR/at-spi/bus_<display number>": in a folder of this
    // process's own, an earlier test's bus, on the same number and going
    // away, cannot remove this one's socket.
    char runtime[] = "/tmp/vorn-session-XXXXXX";
    ASSERT_NE(mkdtemp(runtime), nullptr);
    runtime_ = runtime;
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    // Started with DISPLAY set, so the accessibility bus it activates is
    // this display's. A file socket, which other network namespaces reach.
    const std::string address = spawn_until_ready_line(
        {"dbus-daemon", "--session", "--nofork", "--address=unix:dir=/tmp", "--print-address=3"}, bus_);
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }

  void TearDown() override {
    for (const pid_t pid : {bus_, xvfb_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    if (!runtime_.empty()) fs::remove_all(runtime_, ignored);
  }

 private:
  pid_t xvfb_ = 0;
  pid_t bus_ = 0;
  fs::path runtime_;
};

[[maybe_unused]] const auto* const kOwnDisplayAndBus = ::testing::AddGlobalTestEnvironment(new OwnDisplayAndBus);

}  // namespace

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::string slurp_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Program start_vorn(const fs::path& home, const std::vector<std::string>& extra_env, const std::string& tag,
                   const std::vector<std::string>& args, const std::string& netns) {
  // The child's own home and XDG folders; nothing of the user's.
  const std::vector<std::pair<std::string, fs::path>> own = {{"HOME", home},
                                                             {"XDG_DATA_HOME", home / "data"},
                                                             {"XDG_CONFIG_HOME", home / "config"},
                                                             {"XDG_CACHE_HOME", home / "cache"},
                                                             {"XDG_STATE_HOME", home / "state"},
                                                             {"XDG_RUNTIME_DIR", home / "runtime"}};
  fs::create_directories(home / "runtime");
  fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (const auto& [name, _] : own) replaced = replaced || kv.starts_with(name + "=");
    replaced = replaced || kv.starts_with("VORN_LAN_DISCOVERY=");
    // A variable of extra_env replaces the inherited one (getenv finds the first).
    for (const auto& extra : extra_env) replaced = replaced || kv.starts_with(extra.substr(0, extra.find('=') + 1));
    if (!replaced) env.push_back(kv);
  }
  // A folder of extra_env replaces the child's own one (getenv finds the first).
  for (const auto& [name, dir] : own) {
    bool given = false;
    for (const auto& extra : extra_env) given = given || extra.starts_with(name + "=");
    if (!given) env.push_back(name + "=" + dir.string());
  }
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  // No look for media servers on the machine's network unless a test asks.
  bool lan_given = false;
  for (const auto& extra : extra_env) lan_given = lan_given || extra.starts_with("VORN_LAN_DISCOVERY=");
  if (!lan_given) env.push_back("VORN_LAN_DISCOVERY=off");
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
  std::vector<std::string> arg_strings;
  if (!netns.empty()) arg_strings = {"ip", "netns", "exec", netns};
  arg_strings.push_back(program);
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  EXPECT_EQ(posix_spawnp(&p.pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return p;
}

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

std::string end_problem(const Program& p, bool killed, std::chrono::milliseconds limit) {
  const auto status = wait_for_end(p, limit);
  if (!status) return "still running\n" + slurp_file(p.out);
  const bool as_wanted = killed ? WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL
                                : WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  return as_wanted ? std::string() : "wait status " + std::to_string(*status) + "\n" + slurp_file(p.out);
}

bool holds_within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

bool wait_for_text(const Program& p, const fs::path& file, const std::string& text) {
  for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;) {
    if (slurp_file(file).find(text) != std::string::npos) return true;
    if (kill(p.pid, 0) != 0) return false;
    std::this_thread::sleep_for(50ms);
  }
  if (slurp_file(file).find(text) != std::string::npos) return true;
  // Still running without the text: where it stands is what the failure
  // needs to show.
  std::fprintf(stderr, "the program (pid %d) wrote no \"%s\" within 90 s; its stacks follow\n", static_cast<int>(p.pid),
               text.c_str());
  test_support::print_stacks(p.pid);
  return false;
}

struct ProgramWindow::Impl {
  Display* display = nullptr;
  Window window = 0;
  XErrorHandler previous_handler = nullptr;

  Window find(pid_t pid) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window hit = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return 0;
    for (unsigned i = 0; i < count && hit == 0; ++i) {
      XWindowAttributes attrs{};
      if (XGetWindowAttributes(display, children[i], &attrs) == 0 || attrs.map_state != IsViewable) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                             &after, &data) == Success &&
          data != nullptr && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
        hit = children[i];
      }
      if (data != nullptr) XFree(data);
    }
    if (children != nullptr) XFree(children);
    return hit;
  }
};

ProgramWindow::ProgramWindow(pid_t pid) : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(nullptr);
  if (impl_->display == nullptr) return;
  // A window can go between listing and asking about it (a program closing
  // it): such a request fails and the window is skipped, instead of Xlib's
  // default handler ending the test.
  impl_->previous_handler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !impl_->window && std::chrono::steady_clock::now() < until;) {
    impl_->window = impl_->find(pid);
    if (!impl_->window) std::this_thread::sleep_for(100ms);
  }
}

ProgramWindow::~ProgramWindow() {
  if (impl_->display == nullptr) return;
  XCloseDisplay(impl_->display);
  XSetErrorHandler(impl_->previous_handler);
}

bool ProgramWindow::exists(pid_t pid) {
  Impl probe;
  probe.display = XOpenDisplay(nullptr);
  if (probe.display == nullptr) return false;
  XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const bool hit = probe.find(pid) != 0;
  XCloseDisplay(probe.display);
  XSetErrorHandler(previous);
  return hit;
}

bool ProgramWindow::found() const { return impl_->window != 0; }

unsigned long ProgramWindow::id() const { return impl_->window; }

void ProgramWindow::request_close() {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = impl_->window;
  e.xclient.message_type = XInternAtom(impl_->display, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(impl_->display, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(impl_->display, impl_->window, False, NoEventMask, &e);
  XFlush(impl_->display);
}

}  // namespace vorn::boot_test
