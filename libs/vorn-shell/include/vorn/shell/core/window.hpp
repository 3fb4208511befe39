#pragma once
// Windows by label. A Window handle may be used from any thread: operations
// are posted to the GTK thread. A handle outlives its window safely (then
// every operation does nothing and is_alive() is false).

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/result.hpp"

namespace vorn::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

/// A monitor as the desktop reports it: position and size in physical
/// pixels, and its scale factor.
struct MonitorInfo {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  double scale_factor = 1.0;
};

/// What can be read of a window at one moment. Positions and sizes are in
/// physical pixels ("inner": the content area; "outer": with the frame).
struct WindowFacts {
  int inner_x = 0, inner_y = 0, inner_width = 0, inner_height = 0;
  int outer_x = 0, outer_y = 0, outer_width = 0, outer_height = 0;
  double scale_factor = 1.0;
  bool fullscreen = false, minimized = false, maximized = false, focused = false, decorated = true,
       resizable = true, maximizable = true, minimizable = true, closable = true, visible = true, enabled = true,
       always_on_top = false;
  std::string title;
  /// "light" or "dark": the theme the window is drawn with.
  std::string theme = "light";
  std::optional<MonitorInfo> current_monitor;
  /// The window's web view inside its content area.
  int webview_x = 0, webview_y = 0, webview_width = 0, webview_height = 0;
};

/// The display a window is on: its monitors, the primary one, the pointer.
struct DisplayFacts {
  std::vector<MonitorInfo> monitors;
  std::optional<MonitorInfo> primary;
  int cursor_x = 0, cursor_y = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  [[nodiscard]] virtual const std::string& label() const = 0;
  [[nodiscard]] virtual bool is_alive() const = 0;
  /// Asks to close: a close-requested window event is sent first, and the
  /// window handler may prevent it.
  virtual void close() = 0;
  /// Destroys at once, without a close request.
  virtual void destroy() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  /// Restores the window when it is minimised.
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual void set_background_color(Rgba color) = 0;
  /// Reads the window now. GTK thread only; a window that is gone reads as
  /// default facts.
  [[nodiscard]] virtual WindowFacts facts() = 0;
  /// GTK thread only.
  [[nodiscard]] virtual DisplayFacts display_facts() = 0;
  virtual void set_fullscreen(bool fullscreen) = 0;
  /// Maximises the window, or restores it when it is maximised.
  virtual void toggle_maximize() = 0;
  /// Opens the web view's inspector, or closes it when it is open.
  virtual void toggle_devtools() = 0;
  /// Sends an event to every web view of the application, as
  /// AppHandle::emit does (not only to this window's). Safe from any thread
  /// and after the window or the application has gone: once the application
  /// has ended nothing is sent and the result is an error.
  virtual Result<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

/// A window event as the builder's window handler receives it (GTK thread).
struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };
  Kind kind;
  /// For CloseRequested: set by the handler to keep the window open.
  bool prevent_close = false;
};

}  // namespace vorn::shell
