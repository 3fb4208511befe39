// Crash reporting of start-up: the standard-error tee, the fatal-signal log,
// the panic hook with its emergency shutdown, and the start-failure exit.
// The crash paths run in child processes (startup_child).

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "child_process.hpp"
#include "app/initialize.hpp"
#include "vorn/log/config.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kChild = STARTUP_CHILD_PATH;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// ----- the tee -----

TEST(StderrTee, CopiesLinesToStandardErrorAndLogSkippingZLines) {
  TempDir dir;
  const auto r = run_child({kChild, "tee", dir.path().string()});
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out << r.err;

  // Every line is echoed to the inherited standard error, in order.
  EXPECT_EQ(lines_of(r.err), (std::vector<std::string>{"early line", "late line",
                                                         "2024-01-01T00:00:00Z  noisy line",
                                                         "late sentinel"}));
  const std::string log = read_file(dir.path() / "vorn.log");
  // Before the fatal log was opened: once, at error level, through the facade.
  EXPECT_EQ(count_of(log, "[stderr] early line"), 1u) << log;
  EXPECT_THAT(log, HasSubstr("[ERROR][Vorn::initialize] [stderr] early line\n"));
  EXPECT_THAT(r.out, HasSubstr("[ERROR][Vorn::initialize] [stderr] early line\n"));
  // After: appended directly, so in the file but not on standard output.
  EXPECT_THAT(log, HasSubstr("\n[stderr] late line\n[stderr] late sentinel\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("late line")));
  EXPECT_THAT(log, Not(HasSubstr("noisy")));
}

// A child process holding descriptor 2 (the web view's do) does not hold
// the drain up: it ends once this process's lines are copied, not when the
// last holder of the pipe goes.
TEST(StderrTee, DrainEndsAlthoughAChildInheritedTheTeesPipe) {
  TempDir dir;
  const auto r = run_child({kChild, "tee-drain", dir.path().string()});
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("drained=1")) << r.out;
  EXPECT_THAT(r.err, HasSubstr("line before the drain"));
  EXPECT_THAT(read_file(dir.path() / "vorn.log"), HasSubstr("[stderr] line before the drain\n"));
}

TEST(StderrTee, LoopSplitsLinesAndEndsAtEndOfInput) {
  log::Config quiet;  // the copies to the log would flood the test's output
  quiet.to_stdout = false;
  log::configure(quiet);
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::thread tee([&] { initialize::stderr_tee_loop(in[0], out[1]); });
  std::string echoed;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) echoed.append(buf, static_cast<std::size_t>(n));
  });
  const std::string long_line(100 * 1024, 'x');
  const std::string input = "crlf line\r\n" + long_line + "\nlast without feed";
  std::string_view rest = input;
  while (!rest.empty()) {
    const ssize_t n = ::write(in[1], rest.data(), rest.size());
    ASSERT_GT(n, 0);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(in[1]);
  tee.join();  // the loop returns at end of input and closes both descriptors
  reader.join();
  ::close(out[0]);
  EXPECT_EQ(fcntl(in[0], F_GETFD), -1);
  // A carriage return before the feed is dropped; an overlong line is passed
  // on in bounded pieces with nothing lost; an unterminated last line is kept.
  EXPECT_EQ(echoed, "crlf line\n" + long_line.substr(0, 64 * 1024) + "\n" + long_line.substr(64 * 1024) +
                        "\nlast without feed\n");
}

// ----- the fatal-signal log -----

TEST(FatalSignal, TableLines) {
  const std::pair<int, std::string> table[] = {
      {SIGSEGV, "\n[fatal-signal] SIGSEGV — invalid memory access\n"},
      {SIGBUS, "\n[fatal-signal] SIGBUS — bad memory alignment/access\n"},
      {SIGILL, "\n[fatal-signal] SIGILL — illegal instruction\n"},
      {SIGABRT, "\n[fatal-signal] SIGABRT — abort (uncaught exception?)\n"},
      {SIGTRAP, "\n[fatal-signal] SIGTRAP — trap (Swift runtime failure?)\n"},
      {SIGUSR1, "\n[fatal-signal] unknown fatal signal\n"},
  };
  for (const auto& [sig, line] : table) EXPECT_EQ(initialize::fatal_signal_line(sig), line) << sig;
}

TEST(FatalSignal, ChildLeavesLineAndPendingTextOnceThenDiesBySignal) {
  struct Case {
    int sig;
    const char* how;
  };
  // SIGSEGV raised after set-up; a signal outside the table given to the handler directly.
  for (const Case c : {Case{SIGSEGV, "raise"}, Case{SIGUSR1, "direct"}}) {
    SCOPED_TRACE(c.sig);
    TempDir dir;
    const auto r = run_child({kChild, "fatal", dir.path().string(), std::to_string(c.sig), c.how});
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.out << r.err;
    EXPECT_EQ(WTERMSIG(r.status), c.sig);

    const std::string log = read_file(dir.path() / "vorn.log");
    const std::string line(initialize::fatal_signal_line(c.sig));
    const std::string pending = "pending text before the crash";
    EXPECT_EQ(count_of(log, line), 1u) << log;
    EXPECT_EQ(count_of(log, pending), 1u) << log;
    // Either the tee had copied it before the signal, or the handler drained it after the line.
    const bool copied_by_tee = log == "[stderr] " + pending + "\n" + line;
    const bool drained_by_handler = log == line + pending + "\n";
    EXPECT_TRUE(copied_by_tee || drained_by_handler) << log;
  }
}

// ----- the panic hook -----

/// A process of the current user, and one of another user, that the fake
/// "pgrep" reports next to the panicking process itself.
class PanicHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    own_ = spawn_sleeper(/*as_other_user=*/false);
    if (::geteuid() == 0) {
      other_ = spawn_sleeper(/*as_other_user=*/true);
    } else {
      other_ = 1;  // init: never ours when we are not root
    }
  }
  void TearDown() override {
    for (pid_t p : {own_, ::geteuid() == 0 ? other_ : -1}) {
      if (p <= 0) continue;
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  static pid_t spawn_sleeper(bool as_other_user) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (as_other_user && ::setuid(65534) != 0) ::_exit(1);
      for (;;) ::pause();
    }
    return pid;
  }
  pid_t own_ = -1;
  pid_t other_ = -1;
};

TEST_F(PanicHookTest, ExceptionEscapingThreadReportsKillsOwnHelpersAndEnds) {
  TempDir tools;
  const fs::path kill_log = tools.path() / "kill.log";
  const fs::path args_log = tools.path() / "pgrep.args";
  // $PPID is the panicking process: it must never be killed.
  write_script(tools.path() / "pgrep", "echo \"$@\" > " + args_log.string() + "\nprintf '%s\\n' " +
                                           std::to_string(own_) + " \"$PPID\" " + std::to_string(other_) +
                                           " not-a-pid\nexit 0\n");
  write_script(tools.path() / "kill", "echo \"$@\" >> " + kill_log.string() + "\nexec /usr/bin/kill \"$@\"\n");

  const auto r = run_child({kChild, "panic-thread", tools.path().string()});
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.out << r.err;
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
  EXPECT_GE(r.elapsed, std::chrono::milliseconds(500));

  const std::string payload = "panicked at unknown location:\nboom on a worker";
  EXPECT_EQ(r.err, "CRITICAL: Application panicked! " + payload + "\n" +
                       "🚨 Emergency shutdown: Looking for download helper processes to terminate...\n"
                       "🚨 Found 1 download helper process(es), terminating: [" +
                       std::to_string(own_) + "]\n" +
                       "✅ Emergency shutdown: Terminated download helper processes\n"
                       "⚠️ Emergency shutdown: mDNS cleanup will happen on daemon drop\n"
                       "Application terminating due to panic\n");
  // The log (the facade's standard output before configuration): the
  // thread line, its backtrace one record a line, then the terminating line.
  const auto first = r.out.find(
      "[ERROR][Vorn::initialize] CRITICAL: panic on thread 'unnamed' at unknown location: panicked at unknown "
      "location:\n");
  const auto second = r.out.find("[ERROR][Vorn::initialize] boom on a worker\n");
  const auto trace = r.out.find("[ERROR][Vorn::initialize] stack backtrace:\n");
  const auto last = r.out.find("[ERROR][Vorn::initialize] Application terminating due to panic\n");
  ASSERT_NE(first, std::string::npos) << r.out;
  ASSERT_NE(second, std::string::npos) << r.out;
  ASSERT_NE(trace, std::string::npos) << r.out;
  ASSERT_NE(last, std::string::npos) << r.out;
  EXPECT_LT(first, second);
  EXPECT_LT(second, trace);
  EXPECT_LT(trace, last);

  EXPECT_EQ(read_file(args_log), "-f librqbit\n");
  EXPECT_EQ(read_file(kill_log), "-KILL " + std::to_string(own_) + "\n");
  int status = 0;
  ASSERT_EQ(::waitpid(own_, &status, 0), own_);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  own_ = -1;
  EXPECT_EQ(::kill(other_, 0), 0) << "another user's process was killed";
}

/// emergency_shutdown writes to descriptor 2: capture it in a file.
std::string stderr_of(const std::function<void()>& fn) {
  TempDir dir;
  const fs::path file = dir.path() / "stderr";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
  fn();
  ::dup2(saved, 2);
  ::close(saved);
  return read_file(file);
}

TEST(EmergencyShutdown, ReportsWhenNothingCanBeChecked) {
  TempDir tools;
  write_script(tools.path() / "pgrep-none", "exit 1\n");  // pgrep's "nothing matched"
  write_script(tools.path() / "pgrep-empty", "echo ' '\nexit 0\n");
  const std::string could_not = "🚨 Emergency shutdown: Looking for download helper processes to terminate...\n"
                                "⚠️ Emergency shutdown: Could not check for download helper processes\n"
                                "⚠️ Emergency shutdown: mDNS cleanup will happen on daemon drop\n";
  const std::string none_found = "🚨 Emergency shutdown: Looking for download helper processes to terminate...\n"
                                 "✅ Emergency shutdown: No download helper processes found\n"
                                 "⚠️ Emergency shutdown: mDNS cleanup will happen on daemon drop\n";
  const std::pair<std::string, std::string> table[] = {
      {(tools.path() / "pgrep-none").string(), could_not},
      {(tools.path() / "missing-tool").string(), could_not},
      {(tools.path() / "pgrep-empty").string(), none_found},
  };
  for (const auto& [pgrep, expected] : table) {
    EXPECT_EQ(stderr_of([&] { initialize::emergency_shutdown({pgrep, "/bin/false"}); }), expected) << pgrep;
  }
}

// ----- start failure -----

TEST(StartFailure, OneLineAndExitCodeOne) {
  TempDir cwd;
  fs::create_directories(cwd.path() / "src");
  std::ofstream(cwd.path() / "src" / "vorn.conf.json") << R"({"productName": "vorn"})";
  const auto r = run_child({kChild, "start-failure", "no display available"}, {.cwd = cwd.path()});
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  // Passed through the tee, which is drained before the process ends.
  EXPECT_EQ(r.err, "❌ Failed to start vorn: Failed to build and run vorn: no display available\n");
}

}  // namespace
}  // namespace vorn::test
