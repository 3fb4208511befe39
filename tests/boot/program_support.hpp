#pragma once
// Running the `vorn` program itself as a child, with its own HOME and XDG
// folders: starting it, waiting for its output or its end, and its top-level
// window as a window manager would see it. Each test process runs on an Xvfb
// display and a session bus of its own, started before its first test.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::boot_test {

namespace fs = std::filesystem;

/// What the program logs once its plugin system has started.
inline constexpr const char* kReadyLine = "✅ Plugin system ready, notifying frontend";

struct Program {
  pid_t pid = 0;
  fs::path out;  // standard output and error, together
};

[[nodiscard]] std::string slurp_file(const fs::path& p);

/// How often `needle` occurs in `text` (occurrences may not overlap).
[[nodiscard]] std::size_t count_of(const std::string& text, const std::string& needle);

/// Starts the program with HOME=`home`, the XDG data, config, cache and
/// runtime folders under it (the runtime folder private, as the single
/// instance wants it), `extra_env` ("NAME=value", replacing an inherited
/// NAME or one of those folders) added, and `args` after the program's name; its output goes to
/// home/out-<tag>.log. With `netns` it runs inside that named network
/// namespace (through `ip netns exec`, which keeps the process id).
[[nodiscard]] Program start_vorn(const fs::path& home, const std::vector<std::string>& extra_env,
                                 const std::string& tag, const std::vector<std::string>& args = {},
                                 const std::string& netns = {});

/// Waits until the output holds `text` or the program ended; then kills it.
/// Returns the output and the wait status.
[[nodiscard]] std::pair<std::string, int> run_until(const Program& p, const std::string& text);

/// Waits up to `limit` for the program to end; kills it when it does not.
/// The wait status, or nothing when it had to be killed.
[[nodiscard]] std::optional<int> wait_for_end(const Program& p, std::chrono::milliseconds limit);

/// Waits up to `limit` for the program's end, which must be a kill by
/// SIGKILL when `killed` and a clean exit otherwise: empty when it was, else
/// what happened, with the program's output.
[[nodiscard]] std::string end_problem(const Program& p, bool killed, std::chrono::milliseconds limit);

/// Checks `done` every 100 ms until it holds or `limit` has passed; whether
/// it held.
[[nodiscard]] bool holds_within(const std::function<bool()>& done, std::chrono::milliseconds limit);

/// Waits until `file` holds `text` (or the program ended).
[[nodiscard]] bool wait_for_text(const Program& p, const fs::path& file, const std::string& text);

/// The program's mapped top-level window that takes WM_DELETE_WINDOW, as
/// found on the display; no window manager runs under Xvfb.
class ProgramWindow {
 public:
  explicit ProgramWindow(pid_t pid);
  ~ProgramWindow();
  ProgramWindow(const ProgramWindow&) = delete;
  ProgramWindow& operator=(const ProgramWindow&) = delete;
  [[nodiscard]] bool found() const;
  [[nodiscard]] unsigned long id() const;
  /// What a window manager sends when the user closes the window.
  void request_close();
  /// Whether the program has such a window right now (no waiting).
  [[nodiscard]] static bool exists(pid_t pid);

 private:
  struct Impl;  // Xlib stays out of this header
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::boot_test
