#pragma once
// Process-wide log configuration: the sinks, the global level, the caps.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "vorn/log/log.hpp"

namespace vorn::log {

inline constexpr std::uint64_t kMaxLogFileBytes = 16ull * 1024 * 1024;
inline constexpr int kKeepLogFiles = 5;

struct Config {
  Level global_level = Level::Info;
  bool to_stdout = true;
  /// Directory of "vorn.log"; no file sink when empty.
  std::optional<std::filesystem::path> log_dir;
  std::uint64_t max_file_bytes = kMaxLogFileBytes;
  int keep_files = kKeepLogFiles;
  /// The web-view sink: called for every record that passes the level checks.
  /// Must not block (the shell posts it to the GUI thread). May be set later
  /// with set_webview_sink.
  std::function<void(const Record&)> webview;
};

/// Replaces the sinks of every logger (existing and future) with those of
/// `config`. Safe to call again (tests do). Like set_webview_sink, it returns
/// only once no call of the web-view sink it replaced is still running.
void configure(const Config& config);

/// Installs or clears the web-view sink. Once it returns, no call of the
/// sink it replaced is running on another thread any more, so what that
/// sink refers to may go (called from inside a sink, it does not wait).
void set_webview_sink(std::function<void(const Record&)> sink);

/// Routes GLib's structured and classic logging (GLib, GTK, WebKit, libsoup,
/// glib-networking, Avahi...) into the facade, target "glib::<domain>", so the
/// module caps apply to them by domain.
void install_glib_writer();

/// Formats one line in the facade's layout (without a line feed).
[[nodiscard]] std::string format_line(Level level, std::string_view target,
                                      std::string_view message);

}  // namespace vorn::log
