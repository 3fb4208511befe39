#pragma once
// Windows by label. A Window handle may be used from any thread: operations
// are posted to the GTK thread. A handle outlives its window safely (then
// every operation does nothing and is_alive() is false).

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vorn/base/result.hpp"

namespace vorn::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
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
