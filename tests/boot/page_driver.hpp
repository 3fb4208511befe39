#pragma once
// The page of a running program, read and worked through the desktop
// accessibility bus (the AT-SPI protocol over D-Bus), as assistive tools do:
// its text, the rows of its table and its buttons; text fields and
// drop-down lists are focused there and typed into with xdotool. The
// program's web view exposes the page's elements there; nothing in the
// program is built for tests.
//
// Every read walks the page afresh (no cached tree), so it sees what the
// page shows now. Not thread-safe: one driver, used by the test's thread.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vorn::boot_test {

class PageDriver {
 public:
  explicit PageDriver(pid_t pid);
  ~PageDriver();
  PageDriver(const PageDriver&) = delete;
  PageDriver& operator=(const PageDriver&) = delete;

  /// True once the program's page is on the bus (waits up to 60 s, less
  /// when the program ends).
  [[nodiscard]] bool wait_for_page();
  /// True when an element of the page has `needle` in its name or text.
  [[nodiscard]] bool shows(const std::string& needle);
  /// The rows of the page's table, each as its cells' texts (header rows
  /// left out).
  [[nodiscard]] std::vector<std::vector<std::string>> table_rows();
  /// The cells' texts of the table row whose first cell is `key` (empty when
  /// there is none). Only each row's first cell is read until it is found, so
  /// it costs a few calls per row where table_rows costs a few per cell.
  [[nodiscard]] std::vector<std::string> table_row(const std::string& key);
  /// The entries of the page's event list, newest first, each as the text
  /// of the entry and everything in it (the event's name, then its payload).
  [[nodiscard]] std::vector<std::string> event_list();
  /// Presses the button named `button` in the table row whose first cell is
  /// `row_key`; false when there is none.
  bool press_in_row(const std::string& row_key, const std::string& button);
  /// Presses the first button named `button`, `times` times in a row (the
  /// element is found once, so the presses follow each other at once).
  bool press(const std::string& button, int times = 1);
  /// Clicks the first check box named `check_box`.
  bool toggle(const std::string& check_box);
  /// Replaces the text of the `index`-th text field of the page by typing
  /// into X window `window` (`text` holds no single quote).
  bool set_field(std::size_t index, const std::string& text, unsigned long window);
  /// Same, for the text field whose accessible name is `name`.
  bool set_named_field(const std::string& name, const std::string& text, unsigned long window);
  /// Chooses the entry named `option` in the page's first drop-down list,
  /// typing its name into X window `window`.
  bool choose(const std::string& option, unsigned long window);
  /// Replaces the text of the location field of the program's open file
  /// dialog, X window `dialog`, by typing into it (opening the field with
  /// Ctrl+L first), read back as for the page's fields.
  bool set_dialog_location(const std::string& text, unsigned long dialog);
  /// Why the last set_field, set_named_field, set_dialog_location or choose
  /// that failed did (for a test's failure message): how the program ended,
  /// when that is why.
  [[nodiscard]] const std::string& last_failure() const;

 private:
  // The default action of the first element with this role and name.
  bool activate(unsigned role, const std::string& name, int times = 1);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::boot_test
