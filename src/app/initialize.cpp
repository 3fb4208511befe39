#include "initialize.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "env_file.hpp"
#include "lifecycle/process_tools.hpp"
#include "vorn/base/syscall.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/log/config.hpp"
#include "vorn/log/log.hpp"
#include "vorn/log/log_file.hpp"
#include "vorn/runtime/named_thread.hpp"

extern char** environ;

namespace vorn::initialize {
namespace fs = std::filesystem;
namespace {

const log::Logger kLog("Vorn::initialize");

void write_stderr(std::string_view line) noexcept { write_all(STDERR_FILENO, line); }

// ----- process-wide crash-reporting state (never freed) -----

/// Read end of the standard-error pipe while the tee runs, else -1.
std::atomic<int> g_stderr_pipe_read_fd{-1};
/// Descriptor of "vorn.log" for the signal handler, else -1.
std::atomic<int> g_fatal_log_fd{-1};
/// The file of the tee's direct appends; set once, never replaced.
std::atomic<log::LogFile*> g_direct_log_file{nullptr};
std::once_flag g_direct_log_once;
/// Holds the file open for the life of the process.
std::shared_ptr<log::LogFile>* g_direct_log_owner = nullptr;

/// A line longer than this is passed on in pieces, so memory stays bounded.
constexpr std::size_t kMaxTeeLine = 64 * 1024;
constexpr std::size_t kTeeReadBytes = 8192;

/// Who may read the pipe. The tee takes it for each read-and-copy step; the
/// fatal-signal handler closes it for good once the tee is between steps, so
/// every captured byte reaches the log exactly once even when the signal
/// arrives while a line is half read.
enum TeePhase : int { kTeeIdle = 0, kTeeBusy = 1, kTeeClosed = 2 };

struct TeeState {
  std::atomic<int> phase{kTeeIdle};
  /// The line read so far (without its line feed), for the handler to flush.
  char pending[kMaxTeeLine];
  std::atomic<std::size_t> pending_len{0};
};

TeeState g_installed_tee;
/// The installed tee thread, for drain_stderr_tee.
std::atomic<rt::JoinHandle<void>*> g_tee_thread{nullptr};
std::atomic<int> g_tee_saved_fd{-1};
std::atomic<bool> g_tee_drained{false};
/// Write end of the installed tee's wake-up pipe (close-on-exec, never
/// inherited): a drain writes to it, and the tee then ends as soon as the
/// standard-error pipe holds nothing more. Waiting for the pipe's end
/// instead would wait for every child process (the web view's among them)
/// that inherited descriptor 2, which may live on past the exit.
std::atomic<int> g_tee_wake_fd{-1};

// ----- the tee -----

/// The copies of the lines of one read, written with one call per
/// destination: the pipe is drained fast enough that writers rarely block.
class LineCopies {
 public:
  explicit LineCopies(int saved_fd) : saved_fd_(saved_fd), file_(g_direct_log_file.load(std::memory_order_acquire)) {}

  void add(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (saved_fd_ >= 0) echo_.append(raw).push_back('\n');
    // Lines with "Z  " are echoed only, never logged.
    if (raw.find("Z  ") != std::string_view::npos) return;
    const std::string line = utf8::to_valid_lossy(raw);
    if (file_ != nullptr) {
      direct_.append("[stderr] ").append(line).push_back('\n');
    } else {
      kLog.error("[stderr] {}", line);
    }
  }

  void flush() {
    if (!echo_.empty()) write_all(saved_fd_, echo_);
    if (!direct_.empty()) file_->append(direct_);
    echo_.clear();
    direct_.clear();
  }

 private:
  int saved_fd_;
  log::LogFile* file_;
  std::string echo_;
  std::string direct_;
};

/// One read-and-copy step; false at end of input or on a lasting error.
bool tee_step(TeeState& state, int read_fd, int saved_fd, bool& claimed_away) {
  int expected = kTeeIdle;
  if (!state.phase.compare_exchange_strong(expected, kTeeBusy, std::memory_order_acquire)) {
    claimed_away = true;  // the fatal-signal handler owns the pipe now
    return false;
  }
  char chunk[kTeeReadBytes];
  const ssize_t n = ::read(read_fd, chunk, sizeof chunk);
  bool go_on = true;
  std::size_t len = state.pending_len.load(std::memory_order_relaxed);
  LineCopies copies(saved_fd);
  if (n > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      const char c = chunk[i];
      if (c == '\n' || len == kMaxTeeLine) {
        copies.add({state.pending, len});
        len = 0;
        if (c == '\n') continue;
      }
      state.pending[len++] = c;
    }
  } else if (n == 0) {
    if (len > 0) copies.add({state.pending, len});  // unterminated last line
    len = 0;
    go_on = false;
  } else if (errno != EINTR && errno != EAGAIN) {
    go_on = false;
  }
  copies.flush();
  state.pending_len.store(len, std::memory_order_relaxed);
  state.phase.store(kTeeIdle, std::memory_order_release);
  return go_on;
}

/// True when `fd` has nothing to read right now.
bool nothing_to_read(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    return r == 0;
  }
}

/// Copies until the pipe's end; once `wake_fd` (unless -1) turns readable
/// (a drain: descriptor 2 no longer leads into the pipe), until the pipe
/// holds nothing more, since the bytes this process wrote are then all in.
void run_tee(TeeState& state, int read_fd, int saved_fd, int wake_fd) {
  bool claimed_away = false;
  bool draining = false;
  for (;;) {
    if (draining && nothing_to_read(read_fd)) break;
    pollfd p[2] = {{read_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int r = ::poll(p, wake_fd >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (wake_fd >= 0 && (p[1].revents & (POLLIN | POLLHUP)) != 0) draining = true;
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    if (!tee_step(state, read_fd, saved_fd, claimed_away)) break;
  }
  if (claimed_away) return;  // the process is ending in the signal handler
  int expected = read_fd;
  g_stderr_pipe_read_fd.compare_exchange_strong(expected, -1);
  ::close(read_fd);
  // A drain has just made descriptor 2 a copy of the saved one and the
  // process ends right after: the saved copy is left to it.
  const bool drained = saved_fd == g_tee_saved_fd.load() && g_tee_drained.load();
  if (saved_fd >= 0 && !drained) ::close(saved_fd);
}

// ----- panic hook -----

std::string demangled(const char* symbol_line) {
  // "binary(mangled+0x1f) [0xaddr]"
  std::string text = symbol_line;
  const auto open = text.find('(');
  const auto plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  const std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return text;
  text.replace(open + 1, plus - open - 1, name);
  std::free(name);
  return text;
}

std::string capture_backtrace() {
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out = "stack backtrace:";
  for (int i = 0; i < n; ++i) {
    out += "\n  " + std::to_string(i) + ": ";
    if (symbols != nullptr) {
      out += demangled(symbols[i]);
    } else {
      char addr[32];
      std::snprintf(addr, sizeof addr, "%p", frames[i]);
      out += addr;
    }
  }
  std::free(symbols);
  return out;
}

void run_panic_hook_steps(const PanicInfo& info, const PanicHookSettings& settings) {
  const std::string thread = current_thread_name();
  const std::string location = info.location_text();
  const std::string backtrace = capture_backtrace();
  const std::string description = info.description();
  write_stderr("CRITICAL: Application panicked! " + description + "\n");
  // A record is one line: the report and its backtrace go one record per
  // line, so each keeps the log's own prefix.
  const std::string report = fmt::format("CRITICAL: panic on thread '{}' at {}: {}\n{}", thread, location,
                                         description, backtrace);
  for (std::size_t from = 0; from < report.size();) {
    const std::size_t end = std::min(report.find('\n', from), report.size());
    kLog.error("{}", std::string_view(report).substr(from, end - from));
    from = end + 1;
  }
  emergency_shutdown(settings.tools);
  std::this_thread::sleep_for(settings.wait);
  write_stderr("Application terminating due to panic\n");
  kLog.error("Application terminating due to panic");
}

// ----- fatal signals -----

struct FatalSignal {
  int number;
  std::string_view line;
};

constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "\n[fatal-signal] SIGSEGV \xE2\x80\x94 invalid memory access\n"},
    {SIGBUS, "\n[fatal-signal] SIGBUS \xE2\x80\x94 bad memory alignment/access\n"},
    {SIGILL, "\n[fatal-signal] SIGILL \xE2\x80\x94 illegal instruction\n"},
    {SIGABRT, "\n[fatal-signal] SIGABRT \xE2\x80\x94 abort (uncaught exception?)\n"},
    {SIGTRAP, "\n[fatal-signal] SIGTRAP \xE2\x80\x94 trap (Swift runtime failure?)\n"},
};
constexpr std::string_view kUnknownFatalSignal = "\n[fatal-signal] unknown fatal signal\n";

/// Async-signal-safe: takes the pipe from the tee, waiting (bounded) while
/// it is in the middle of a step; false when it could not be taken.
bool claim_pipe_from_tee() noexcept {
  for (int i = 0; i < 200; ++i) {
    int expected = kTeeIdle;
    if (g_installed_tee.phase.compare_exchange_strong(expected, kTeeClosed, std::memory_order_acquire))
      return true;
    if (expected == kTeeClosed) return false;  // another faulting thread has it
    timespec ms{0, 1'000'000};
    ::nanosleep(&ms, nullptr);
  }
  return false;  // the tee is stuck (or is the faulting thread)
}

}  // namespace

// ----- product name -----

std::string read_product_name_from(const fs::path& config_file) {
  std::ifstream in(config_file, std::ios::binary);
  if (!in) return kFallbackProductName;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return kFallbackProductName;
  const std::string bytes = std::move(text).str();
  if (!utf8::is_valid(bytes)) return kFallbackProductName;
  const auto doc = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return kFallbackProductName;  // also a parse failure (discarded)
  const auto it = doc.find("productName");
  if (it == doc.end() || !it->is_string()) return kFallbackProductName;
  return it->get<std::string>();
}

std::string read_product_name() { return read_product_name_from(kProductConfigPath); }

// ----- asynchronous main -----

std::string start_failure_line(std::string_view product_name, std::string_view error) {
  std::string inner = "Failed to build and run " + read_product_name() + ": ";
  inner.append(error);
  std::string line = "❌ Failed to start ";
  line.append(product_name).append(": ").append(inner).push_back('\n');
  return line;
}

rt::Awaitable<void> async_main(std::shared_ptr<rt::Runtime> runtime, std::string product_name,
                               BuildAndRun build_and_run) {
  rt::set_global_runtime(std::move(runtime));
  env_file::load_and_report();
  VORN_EXPECT(static_cast<bool>(build_and_run), "async_main needs the application builder");
  auto result = build_and_run();
  if (!result) {
    write_stderr(start_failure_line(product_name, result.error()));
    // The line went into the tee's pipe: let it reach the terminal and the
    // log before the process ends without running any destructors.
    (void)drain_stderr_tee(kStderrTeeDrain);
    std::fflush(stdout);
    ::_exit(1);
  }
  co_return;
}

// ----- panic hook and emergency shutdown -----

void emergency_shutdown(const ShutdownTools& tools) {
  write_stderr("🚨 Emergency shutdown: Looking for download helper processes to terminate...\n");
  const auto run = process_tools::run_tool(tools.pgrep, {"-f", kDownloadHelperProcess}, /*capture=*/true);
  if (!run || !WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) {
    write_stderr("⚠️ Emergency shutdown: Could not check for download helper processes\n");
  } else {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id : process_tools::parse_pids(run->out)) {
      if (process_tools::may_kill(id)) ids.push_back(id);
    }
    if (ids.empty()) {
      write_stderr("✅ Emergency shutdown: No download helper processes found\n");
    } else {
      write_stderr("🚨 Found " + std::to_string(ids.size()) +
                   " download helper process(es), terminating: " + process_tools::id_list(ids) + "\n");
      for (std::uint32_t id : ids) (void)process_tools::run_tool(tools.kill, {"-KILL", std::to_string(id)}, false);
      write_stderr("✅ Emergency shutdown: Terminated download helper processes\n");
    }
  }
  write_stderr("⚠️ Emergency shutdown: mDNS cleanup will happen on daemon drop\n");
}

void panic_hook(const PanicInfo& info) { run_panic_hook_steps(info, PanicHookSettings{}); }

PanicHook make_panic_hook(PanicHookSettings settings) {
  return [settings = std::move(settings)](const PanicInfo& info) { run_panic_hook_steps(info, settings); };
}

std::string current_thread_name() {
  std::string name = rt::current_thread_name();
  // A thread nobody named carries the name it inherited from the program.
  std::string inherited;
  std::ifstream comm("/proc/self/comm");
  if (!std::getline(comm, inherited)) inherited = std::string(program_invocation_short_name).substr(0, 15);
  if (name.empty() || name == inherited) return rt::is_main_thread() ? "main" : "unnamed";
  return name;
}

// ----- standard-error tee -----

void stderr_tee_loop(int read_fd, int saved_fd) {
  auto state = std::make_unique<TeeState>();
  run_tee(*state, read_fd, saved_fd, -1);
}

void install_stderr_tee() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (::dup2(fds[1], STDERR_FILENO) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    if (saved >= 0) ::close(saved);
    return;
  }
  ::close(fds[1]);
  // Kept for the process: the tee may poll it until the very end.
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
  g_tee_wake_fd.store(wake[1]);
  g_stderr_pipe_read_fd.store(fds[0]);
  g_tee_saved_fd.store(saved);
  const int read_fd = fds[0];
  const int wake_read = wake[0];
  auto thread = rt::run_on_named_thread("stderr-tee", 0, [read_fd, saved, wake_read] {
    run_tee(g_installed_tee, read_fd, saved, wake_read);
  });
  if (!thread) {
    // Nobody would read the pipe and writers would block once it is full.
    g_stderr_pipe_read_fd.store(-1);
    if (saved >= 0) {
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
    } else {
      const int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd >= 0) {
        ::dup2(null_fd, STDERR_FILENO);
        ::close(null_fd);
      }
    }
    ::close(read_fd);
    g_tee_wake_fd.store(-1);
    if (wake_read >= 0) ::close(wake_read);
    if (wake[1] >= 0) ::close(wake[1]);
    return;
  }
  g_tee_thread.store(new rt::JoinHandle<void>(std::move(*thread)));  // lives as long as the process
}

bool drain_stderr_tee(std::chrono::milliseconds limit) {
  rt::JoinHandle<void>* thread = g_tee_thread.load();
  if (thread == nullptr || g_tee_drained.exchange(true)) return true;
  // Pointing descriptor 2 elsewhere ends what this process writes into the
  // pipe; the wake-up then has the tee stop once it has read all of it
  // (children that inherited descriptor 2 may still hold the pipe open).
  const int saved = g_tee_saved_fd.load();
  int target = saved;
  if (target < 0) target = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (target < 0 || ::dup3(target, STDERR_FILENO, 0) < 0) return false;
  if (saved < 0) ::close(target);
  if (const int wake = g_tee_wake_fd.load(); wake >= 0) {
    const char byte = 1;
    while (::write(wake, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (!thread->wait_for(limit)) return false;
  (void)thread->join();  // it has returned: this only releases the thread
  return true;
}

// ----- fatal-signal log -----

void open_fatal_log_fd(const fs::path& log_dir) {
  std::call_once(g_direct_log_once, [&] {
    std::shared_ptr<log::LogFile> file = log::shared_log_file();
    if (!file || file->path() != log_dir / "vorn.log") {
      auto opened = log::LogFile::open(log_dir, log::kMaxLogFileBytes, log::kKeepLogFiles);
      if (!opened) return;
      file = std::move(*opened);
    }
    // Kept for the life of the process: the signal handler may use its
    // descriptor at any moment.
    g_direct_log_owner = new std::shared_ptr<log::LogFile>(std::move(file));
    g_fatal_log_fd.store((*g_direct_log_owner)->fd(), std::memory_order_release);
    g_direct_log_file.store(g_direct_log_owner->get(), std::memory_order_release);
  });
}

void install_fatal_signal_handlers() {
  for (const FatalSignal& s : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(s.number, &sa, nullptr);
  }
}

std::string_view fatal_signal_line(int sig) noexcept {
  for (const FatalSignal& s : kFatalSignals) {
    if (s.number == sig) return s.line;
  }
  return kUnknownFatalSignal;
}

void on_fatal_signal(int sig) {
  // Only async-signal-safe calls from here on: no allocation, locks or logging.
  const int log_fd = g_fatal_log_fd.load(std::memory_order_acquire);
  if (log_fd >= 0) {
    const int pipe_fd = g_stderr_pipe_read_fd.load(std::memory_order_acquire);
    // Taken before the line is written, so a copy the tee is finishing lands
    // before the line and everything after it is what the tee never copied.
    const bool claimed = pipe_fd >= 0 && claim_pipe_from_tee();
    const std::string_view line = fatal_signal_line(sig);
    (void)!::write(log_fd, line.data(), line.size());
    if (pipe_fd >= 0) {
      if (claimed) {
        const std::size_t len = g_installed_tee.pending_len.load(std::memory_order_relaxed);
        if (len > 0) (void)!::write(log_fd, g_installed_tee.pending, len);
      }
      const int flags = ::fcntl(pipe_fd, F_GETFL);
      if (flags >= 0) ::fcntl(pipe_fd, F_SETFL, flags | O_NONBLOCK);
      for (;;) {
        char buf[4096] = {};
        const ssize_t n = ::read(pipe_fd, buf, sizeof buf);
        if (n <= 0) break;
        (void)!::write(log_fd, buf, static_cast<std::size_t>(n));
      }
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  ::raise(sig);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  // Not a signal that ends the process by default (or raising failed).
  ::_exit(128 + (sig & 0x7f));
}

}  // namespace vorn::initialize
