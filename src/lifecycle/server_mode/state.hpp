#pragma once
// ServerModeState: the flags that decide whether closing the main window
// keeps the process resident in the tray, and the tray icon while it exists.
// One instance, registered as managed state by init_server_mode; it lives
// until the process ends.
//
// Threads: the three flags are atomics, read and written from any thread
// without a lock; nothing relies on an order between them. The tray slot is
// guarded by the tray lock, taken only on the GTK thread by ensure_tray_icon
// and by the removal in set_close_to_tray; no other lock of the core is
// taken while it is held. A holder that fails inside poisons it, and every
// later taker ends the process ("tray mutex poisoned").

#include <atomic>
#include <memory>
#include <thread>

#include "vorn/runtime/poison_mutex.hpp"

namespace vorn::shell {
class TrayIcon;
}

namespace vorn::server_mode {

struct ServerModeState {
  /// Closing "main" enters server mode instead of quitting ("closeToTray").
  std::atomic<bool> close_to_tray{false};
  /// The main window has been (or is about to be) torn down; the
  /// application lives in the tray.
  std::atomic<bool> in_server_mode{false};
  /// An exit is under way: no close enters server mode any more. Never
  /// cleared.
  std::atomic<bool> shutting_down{false};

  /// The tray lock, and the tray icon while it is on the desktop (empty
  /// when there is none).
  rt::PoisonMutex<std::shared_ptr<shell::TrayIcon>> tray{"tray mutex poisoned"};

  /// The last thread that posted the main window's teardown (GTK thread
  /// only). Joined before the next one starts and when the state goes, which
  /// the application's teardown does before the shell goes: the thread never
  /// posts to an application that no longer exists.
  std::thread close_thread;

  ServerModeState() = default;
  ServerModeState(const ServerModeState&) = delete;
  ServerModeState& operator=(const ServerModeState&) = delete;
  ~ServerModeState() {
    if (close_thread.joinable()) close_thread.join();
  }
};

}  // namespace vorn::server_mode
