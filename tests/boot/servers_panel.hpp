#pragma once
// The page's servers panel, worked as a user works it: typing a server's
// address and pairing code, choosing a server found on the network,
// pressing its buttons, and reading what it lists. For the program tests
// that pair the real `vorn` with a fake media server.

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/boot/page_driver.hpp"

namespace vorn::boot_test {

/// Polls `done` until it holds or `limit` passed; its last answer.
bool within(std::chrono::seconds limit, const std::function<bool()>& done);

class ServersPanel {
 public:
  ServersPanel(PageDriver& page, unsigned long window) : page_(page), window_(window) {}

  /// Types host, port and code into the panel's fields and presses "Pair".
  ::testing::AssertionResult pair(const std::string& host, const std::string& port, const std::string& code);
  /// Presses "Use" in the row of the server found on the network under
  /// `name` (its full instance name, the row's first cell), waiting up to
  /// `limit` for the row, then types the code and presses "Pair".
  ::testing::AssertionResult pair_discovered(const std::string& name, const std::string& code,
                                             std::chrono::seconds limit = std::chrono::seconds(60));
  /// True once a row of one of the panel's tables starts with `first_cell`
  /// (a server, a library, a media title), waiting up to `limit`.
  bool lists(const std::string& first_cell, std::chrono::seconds limit = std::chrono::seconds(30));
  /// True once the page shows `text`, waiting up to `limit`.
  bool shows(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30));
  /// The text the panel shows once a pairing or connection succeeded.
  static std::string paired_text(const std::string& server_name) { return "Paired with " + server_name; }

 private:
  bool fill(const std::string& field, const std::string& text);
  PageDriver& page_;
  unsigned long window_;
};

}  // namespace vorn::boot_test
