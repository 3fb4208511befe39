#pragma once
// A session bus of the test's own (a dbus-daemon that starts no services) with a fake tray
// host on it: it can own "org.kde.StatusNotifierWatcher", takes the items'
// registrations, and reads and clicks an item's menu over the dbusmenu
// interface as a desktop panel would.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::boot_test {

struct TrayMenuEntry {
  int id = 0;
  std::string type;  // "separator" or "" (an item)
  std::string label;
  bool enabled = true;
  bool visible = true;
};

class FakeTrayHost {
 public:
  /// Starts the bus; with `own_watcher`, the host owns the watcher name.
  explicit FakeTrayHost(bool own_watcher);
  ~FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  /// "DBUS_SESSION_BUS_ADDRESS=..." for the program under test.
  [[nodiscard]] std::string bus_env() const;
  [[nodiscard]] bool ready() const;

  /// Waits for an item's registration (bus name and object path).
  [[nodiscard]] bool wait_for_item();
  /// The registered item's menu, top level; empty when it cannot be read.
  [[nodiscard]] std::vector<TrayMenuEntry> menu();
  /// Sends a click on the menu entry `id` ("Event" of dbusmenu).
  [[nodiscard]] bool click(int id);

 private:
  struct Impl;  // GDBus stays out of this header
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::boot_test
