#pragma once
// The logging facade: one logger per target ("Vorn::plugins::plugin_store").
//
//   static vorn::log::Logger kLog("Vorn::app_builder");
//   kLog.info("🔗 Deep link plugin initialized");
//   kLog.warn("⚠️ could not read {}: {}", path, err);
//
// Line layout (every sink): "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message",
// local time. Global level Info; per-module caps (see caps.hpp) cut noisy
// library modules further. Records go to every installed sink: standard
// output, the web view (a hook the shell installs) and "vorn.log".
//
// Loggers may be created before `configure` runs (static objects): records are
// then written to standard output only, so start-up messages are never lost.

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 6 };

/// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
[[nodiscard]] std::string_view level_name(Level l);

/// The effective level for a target: the global level raised by the most
/// specific cap whose module path equals the target or is a "::"-prefix of it.
[[nodiscard]] Level effective_level(std::string_view target);

class Logger {
 public:
  explicit Logger(std::string target);
  [[nodiscard]] const std::string& target() const { return target_; }
  [[nodiscard]] bool enabled(Level l) const;
  void write(Level l, std::string_view message) const;

  template <class... A>
  void trace(fmt::format_string<A...> f, A&&... a) const { emit(Level::Trace, f, std::forward<A>(a)...); }
  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const { emit(Level::Debug, f, std::forward<A>(a)...); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const { emit(Level::Info, f, std::forward<A>(a)...); }
  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... a) const { emit(Level::Warn, f, std::forward<A>(a)...); }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const { emit(Level::Error, f, std::forward<A>(a)...); }

 private:
  template <class... A>
  void emit(Level l, fmt::format_string<A...> f, A&&... a) const {
    if (!enabled(l)) return;
    write(l, fmt::format(f, std::forward<A>(a)...));
  }
  std::string target_;
  mutable std::atomic<int> cached_level_{-1};
  mutable std::atomic<unsigned> cached_generation_{0};
};

/// Text from outside (a remote body) made fit for one log line: control
/// characters and bytes that are no part of a UTF-8 character escaped
/// ("\n", "\t", "\x1b", "\xff"), and when it is longer than
/// `max_bytes` cut there (never inside a UTF-8 sequence) and ended with
/// "… (N bytes)", N the whole length.
[[nodiscard]] std::string excerpt(std::string_view text, std::size_t max_bytes = 1024);

/// One formatted record as the web-view sink receives it.
struct Record {
  Level level;
  std::string target;
  std::string message;
  std::string line;  // the full formatted line, without the line feed
};

}  // namespace vorn::log
