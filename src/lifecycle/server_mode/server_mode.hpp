#pragma once
// Server mode and the tray (module `server_mode`, log target
// "Vorn::server_mode"): closing the main window with close-to-tray on
// destroys the window and keeps the process resident with a tray icon; the
// tray menu, a second launch or a deep link bring the window back.

#include "lifecycle/server_mode/state.hpp"
#include "vorn/shell/core/app_handle.hpp"

namespace vorn::server_mode {

/// Registers ServerModeState with "closeToTray" read from the settings file
/// and, when it is on, creates the tray icon. GTK thread; never fails.
void init_server_mode(shell::AppHandle& app);

/// Called on the GTK thread during the close request of "main": true when
/// server mode was entered (the caller prevents the close; the window is
/// torn down later), false when the window should close normally.
[[nodiscard]] bool enter_server_mode(shell::AppHandle& app);

/// Brings the main window back: clears `in_server_mode` and posts the
/// window's re-creation (or its raising) to the GTK thread. Any thread.
void restore_from_server_mode(shell::AppHandle& app);

/// The deferred half of entering server mode (GTK thread): destroys "main"
/// unless a restore came in between.
void teardown_main_window(shell::AppHandle& app);

/// Raises "main" when it exists, else builds it anew from the first window
/// definition of the context (GTK thread).
void recreate_main_window(shell::AppHandle& app);

}  // namespace vorn::server_mode
