// The start-up clean-up of leftover download-helper processes, started as
// the setup hook starts it, against real processes on this machine: decoys
// matching a pattern of the test's own (never the shipped one), a listener
// and a client of a port of the test's own, another user's process, and
// this process itself. Only the listener and our own user's matches may go.

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "plugin_host/boot.hpp"
#include "lifecycle/shutdown.hpp"
#include "tests/events/log_capture.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/shell/headless/headless.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
namespace cleanup = shutdown::download_plugin_cleanup;
using namespace std::chrono_literals;
using log::Level;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kToolsTarget = "Vorn::shutdown::download_plugin_cleanup";
constexpr const char* kInitTarget = "Vorn::initialize";
constexpr const char* kBuilderTarget = "Vorn::app_builder";
constexpr uid_t kNobody = 65534;

/// A command-line pattern no other process on the machine carries.
std::string own_pattern(const std::string& what) {
  return "vorn-cleanup-decoy-" + std::to_string(::getpid()) + "-" + what;
}

/// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

/// A sleeping child process set up as one kind of decoy, reaped by its own
/// thread as soon as it ends (a zombie would still answer "kill -0").
class Decoy {
 public:
  enum class Kind {
    Helper,              // command line carries the pattern
    HelperIgnoringTerm,  // the same, with SIGTERM ignored
    OtherUser,           // the same, running as "nobody"
    Listener,            // listens on the port
    Client,              // connected to the port
    ListenerSharedFd,    // holds `shared_fd` (a listener this process holds too)
  };

  Decoy(Kind kind, const std::string& pattern, std::uint16_t port, int shared_fd = -1) {
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int err = become(kind, port, shared_fd);
      const std::string argv0 = kind == Kind::Listener || kind == Kind::Client || kind == Kind::ListenerSharedFd
                                    ? std::string("sleep")
                                    : pattern;
      if (err == 0) ::execl("/bin/sleep", argv0.c_str(), "60", static_cast<char*>(nullptr));
      const char failed = 1;
      (void)!::write(ready[1], &failed, 1);
      ::_exit(127);
    }
    ::close(ready[1]);
    // End of input: the exec has happened, the command line is the decoy's.
    char got = 0;
    ready_ = ::read(ready[0], &got, 1) == 0;
    ::close(ready[0]);
    reaper_ = std::thread([this] {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
      ended_.store(true);
    });
  }
  ~Decoy() {
    if (!ended_.load()) ::kill(pid_, SIGKILL);
    reaper_.join();
  }
  Decoy(const Decoy&) = delete;
  Decoy& operator=(const Decoy&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool alive() const { return !ended_.load(); }
  /// The signal that ended it, or 0.
  [[nodiscard]] int ended_by() const {
    for (int i = 0; i < 100 && !ended_.load(); ++i) std::this_thread::sleep_for(20ms);
    return ended_.load() && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  }

 private:
  // In the child, after fork: only calls that are safe there.
  static int become(Kind kind, std::uint16_t port, int shared_fd) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    switch (kind) {
      case Kind::Helper:
        return 0;
      case Kind::HelperIgnoringTerm:
        return ::signal(SIGTERM, SIG_IGN) == SIG_ERR ? errno : 0;  // kept across exec
      case Kind::OtherUser:
        return ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 ? 0 : errno;
      case Kind::Listener: {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0 ? 0 : errno;
      }
      case Kind::Client: {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
      }
      case Kind::ListenerSharedFd:
        return ::fcntl(shared_fd, F_SETFD, 0) == 0 ? 0 : errno;  // kept across exec
    }
    return EINVAL;
  }

  pid_t pid_ = -1;
  bool ready_ = false;
  std::thread reaper_;
  std::atomic<bool> ended_{false};
  int status_ = 0;
};

/// The clean-up as the setup hook starts it, on a runtime of the test's own;
/// returns once StartupCleanupDone is signalled.
void run_cleanup(cleanup::HelperCleanup settings) {
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  rt::ScopedGlobalRuntime scoped(runtime);
  auto app = shell::HeadlessApp::build(shell::AppBuilder{}, shell::AppContext{});
  ASSERT_TRUE(app) << app.error();
  shutdown::start_startup_cleanup(**app, std::move(settings));
  auto done = (*app)->state<plugins::boot::StartupCleanupDone>();
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !done->is_signalled() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(done->is_signalled());
  runtime->shutdown();
}

TEST(HelperCleanup, StopsOurHelpersAndThePortsListenerOnly) {
  const std::string pattern = own_pattern("helpers");
  const std::uint16_t port = free_port();
  TempDir tools;
  // pgrep as the clean-up runs it, also naming this process (its parent).
  const fs::path pgrep = tools.path() / "pgrep";
  write_script(pgrep, "echo \"$PPID\"\nexec pgrep \"$@\"\n");

  Decoy helper(Decoy::Kind::Helper, pattern, port);
  Decoy stubborn(Decoy::Kind::HelperIgnoringTerm, pattern, port);
  Decoy listener(Decoy::Kind::Listener, pattern, port);
  Decoy client(Decoy::Kind::Client, pattern, port);
  std::unique_ptr<Decoy> stranger;
  if (::geteuid() == 0) stranger = std::make_unique<Decoy>(Decoy::Kind::OtherUser, pattern, port);
  for (const Decoy* d : {&helper, &stubborn, &listener, &client}) ASSERT_TRUE(d->ready());
  if (stranger) { ASSERT_TRUE(stranger->ready()); }

  testing::LogCapture logs;
  run_cleanup({.pattern = pattern, .ports = {port}, .tools = {.pgrep = pgrep.string()}});

  EXPECT_EQ(helper.ended_by(), SIGTERM);
  EXPECT_EQ(stubborn.ended_by(), SIGKILL);
  EXPECT_EQ(listener.ended_by(), SIGTERM);
  EXPECT_TRUE(client.alive());
  if (stranger) { EXPECT_TRUE(stranger->alive()); }

  const auto pid = [](pid_t p) { return std::to_string(p); };
  // Listed as the process table gives them, by process id: the later helper
  // has the lower id when the ids wrapped around between the two.
  const auto [first, second] = std::minmax(helper.pid(), stubborn.pid());
  EXPECT_THAT(logs.find(kToolsTarget, Level::Warn, "download helper process(es)"),
              Contains("🚨 Found 2 download helper process(es): [" + pid(first) + ", " + pid(second) + "]"));
  EXPECT_THAT(logs.find(kToolsTarget, Level::Warn, "force killing"),
              ::testing::ElementsAre("⚠️ Process " + pid(stubborn.pid()) + " still running, force killing"));
  EXPECT_THAT(logs.find(kToolsTarget, Level::Warn, "  Port "),
              ::testing::ElementsAre("  Port " + std::to_string(port) + ": processes [" + pid(listener.pid()) + "]"));
  // Nothing of this process, the client or the other user is touched.
  std::vector<std::string> spared = {pid(::getpid()), pid(client.pid())};
  if (stranger) spared.push_back(pid(stranger->pid()));
  for (const auto& p : spared) {
    EXPECT_THAT(logs.find(kToolsTarget, Level::Info, "🔪 Terminating process " + p + " "), IsEmpty()) << p;
  }
  EXPECT_THAT(logs.find(kToolsTarget, Level::Info, "🔪 Terminating process"), ::testing::SizeIs(3));
  EXPECT_THAT(logs.find(kInitTarget, Level::Info), Contains("Startup cleanup complete"));
}

TEST(HelperCleanup, NothingToStopEndsCompleteAlsoWithoutTools) {
  TempDir tools;
  struct Case {
    const char* name;
    initialize::ShutdownTools tools;
    std::vector<std::string> tool_lines;   // of kToolsTarget at debug level, in order
    std::vector<std::string> init_warnings;
  } cases[] = {
      {"real tools",
       {},
       {"🔍 Looking for download helper processes to shutdown...", "✅ No download helper processes found",
        "🔍 Checking for zombie download helper processes...", "✅ No zombie download helper processes found",
        "✅ Download helper ports are available"},
       {}},
      {"tools missing",
       {.pgrep = (tools.path() / "no-pgrep").string(), .kill = "kill", .lsof = (tools.path() / "no-lsof").string()},
       {"🔍 Looking for download helper processes to shutdown...",
        "🔍 Checking for zombie download helper processes...", "✅ No zombie download helper processes found",
        "✅ Download helper ports are available"},
       {"Download helper shutdown failed: Failed to run " + (tools.path() / "no-pgrep").string() +
        ": No such file or directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    run_cleanup({.pattern = own_pattern("none"), .ports = {free_port()}, .tools = c.tools});
    EXPECT_EQ(logs.find(kToolsTarget, Level::Debug), c.tool_lines);
    EXPECT_EQ(logs.find(kInitTarget, Level::Warn), c.init_warnings);
    EXPECT_EQ(logs.find(kInitTarget, Level::Info),
              (std::vector<std::string>{"Running startup cleanup", "Startup cleanup complete"}));
    EXPECT_THAT(logs.find(kBuilderTarget, Level::Error), IsEmpty());
  }
}

// The port stays held: this process listens on it and shares the socket
// with a child. The child is stopped, this process is not, and the failure
// runs through every step to the task's report.
TEST(HelperCleanup, PortStillHeldGivesTheWholeErrorChain) {
  const std::uint16_t port = free_port();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  Decoy sharer(Decoy::Kind::ListenerSharedFd, own_pattern("port"), port, fd);
  ASSERT_TRUE(sharer.ready());

  testing::LogCapture logs;
  run_cleanup({.pattern = own_pattern("port"), .ports = {port}});
  ::close(fd);

  EXPECT_EQ(sharer.ended_by(), SIGTERM);
  const std::string list = "[" + std::to_string(port) + "]";
  EXPECT_EQ(logs.find(kToolsTarget, Level::Error),
            (std::vector<std::string>{"❌ Download helper ports still occupied after shutdown: " + list,
                                      "❌ Download helper ports are already in use: " + list}));
  EXPECT_EQ(logs.find(kInitTarget, Level::Warn),
            (std::vector<std::string>{"Zombie shutdown failed: Failed to free download helper ports: " + list}));
  EXPECT_EQ(logs.find(kBuilderTarget, Level::Error),
            (std::vector<std::string>{"🛑 Startup cleanup failed: Port check failed: Download helper ports already in use: " +
                                      list}));
  EXPECT_THAT(logs.find(kInitTarget, Level::Info), ::testing::Not(Contains("Startup cleanup complete")));
}

}  // namespace
}  // namespace vorn::test
