#pragma once
// Module `initialize` (log target "Vorn::initialize"): the asynchronous main,
// the product name, and the crash reporting installed during start-up:
// the panic hook with its emergency shutdown of the download helper, the
// standard-error tee ("stderr-tee" thread), and the fatal-signal log.
//
// "vorn.log" is shared with the logging facade: the tee's direct appends go
// through the same vorn::log::LogFile (so they count toward its bound and
// follow its rotations) and the fatal-signal handler writes to that file's
// descriptor number, which names the live file across rotations.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vorn/base/panic.hpp"
#include "vorn/base/result.hpp"
#include "vorn/runtime/runtime.hpp"

namespace vorn::initialize {

/// Matched against full command lines to find the download helper's processes.
inline constexpr const char* kDownloadHelperProcess = "librqbit";

/// The shell project's configuration file, relative to the working directory.
inline constexpr const char* kProductConfigPath = "src/vorn.conf.json";
inline constexpr const char* kFallbackProductName = "Application";

/// "productName" of the configuration file at kProductConfigPath when it is a
/// JSON string; "Application" in every other case. Never fails.
[[nodiscard]] std::string read_product_name();
/// The same for the file at `config_file`.
[[nodiscard]] std::string read_product_name_from(const std::filesystem::path& config_file);

// ----- asynchronous main -----

using BuildAndRun = std::function<Result<void, std::string>()>;

/// Hands `runtime` to the shell (a second hand-off is fatal), applies the
/// ".env" file and builds and runs the application with `build_and_run`
/// (the application builder unless a test passes another). Returns when the
/// run ends normally; on an error writes the start-failure line to standard
/// error and ends the process with exit code 1, running no destructors.
[[nodiscard]] rt::Awaitable<void> async_main(std::shared_ptr<rt::Runtime> runtime,
                                             std::string product_name,
                                             BuildAndRun build_and_run = {});

/// The start-failure line (with its line feed).
[[nodiscard]] std::string start_failure_line(std::string_view product_name, std::string_view error);

// ----- panic hook and emergency shutdown -----

/// Where the emergency shutdown and the start-up clean-up find their tools
/// (searched in PATH when the text has no slash). Tests point these at fakes.
struct ShutdownTools {
  std::string pgrep = "pgrep";
  std::string kill = "kill";
  /// Finds the listeners of a port (the start-up clean-up).
  std::string lsof = "lsof";
};

/// Kills the download helper's processes (SIGKILL), reporting on standard
/// error. Only processes of the current user are touched, never this one.
void emergency_shutdown(const ShutdownTools& tools = {});

struct PanicHookSettings {
  ShutdownTools tools;
  /// How long the panicking thread waits after the emergency shutdown.
  std::chrono::milliseconds wait{500};
};

/// The start-up panic hook with the shipped settings.
void panic_hook(const PanicInfo& info);
/// The start-up panic hook with other settings (tests).
[[nodiscard]] PanicHook make_panic_hook(PanicHookSettings settings);

/// The current thread's name for panic reports: its own name, else "main"
/// on the process's main thread and "unnamed" elsewhere.
[[nodiscard]] std::string current_thread_name();

// ----- standard-error tee -----

/// Redirects descriptor 2 into a pipe read by the detached "stderr-tee"
/// thread, which copies every line to the inherited standard error and to
/// the log. Without a pipe or thread, standard error stays as it was.
void install_stderr_tee();

/// The tee's body: copies lines from `read_fd` to `saved_fd` (unless -1) and
/// to the log until end of input, then closes both descriptors.
void stderr_tee_loop(int read_fd, int saved_fd);

/// Before the process ends on purpose: points descriptor 2 back at the
/// inherited standard error and waits (up to `limit`) until the tee has
/// copied everything written so far. False when it did not finish in time.
bool drain_stderr_tee(std::chrono::milliseconds limit);
/// The limit used before the process ends on purpose (an exit, a restart,
/// a start failure).
inline constexpr std::chrono::milliseconds kStderrTeeDrain{2'000};

// ----- fatal-signal log -----

/// Makes "<log_dir>/vorn.log" the target of the tee's direct appends and of
/// the fatal-signal handler: the facade's shared file when it is that file,
/// else the file opened here (not creating the directory). Silently nothing
/// on failure. Once per process; later calls do nothing.
void open_fatal_log_fd(const std::filesystem::path& log_dir);

/// Installs on_fatal_signal for SIGSEGV, SIGBUS, SIGILL, SIGABRT and SIGTRAP.
void install_fatal_signal_handlers();

/// The signal handler: writes the signal's line and the standard-error text
/// not yet copied by the tee to the log, then re-raises with the default action.
[[noreturn]] void on_fatal_signal(int sig);

/// The line written for `sig` (line feed, text, line feed).
[[nodiscard]] std::string_view fatal_signal_line(int sig) noexcept;

}  // namespace vorn::initialize
