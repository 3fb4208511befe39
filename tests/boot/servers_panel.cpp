/*
 * Works the panel by polling: typing and reading are repeated through within() until they succeed
 * or a time limit passes, because the page changes on its own schedule. The two pairing methods
 * chain such steps, stop at the first that fails and name it in the assertion message. Buttons are
 * pressed once, after the step before them has succeeded.
 */
#include "tests/boot/servers_panel.hpp"

#include <thread>

namespace vorn::boot_test {

using namespace std::chrono_literals;

bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(150ms);
  }
  // Asked once more after the deadline, so a zero limit still checks once and a condition that
  // came true during the last sleep counts.
  return done();
}

// The page is on the bus before its deferred scripts have built the
// panel: a field that is not there yet is waited for.
bool ServersPanel::fill(const std::string& field, const std::string& text) {
  return within(30s, [&] { return page_.set_named_field(field, text, window_); });
}

::testing::AssertionResult ServersPanel::pair(const std::string& host, const std::string& port,
                                              const std::string& code) {
  if (!fill("Server host", host)) return ::testing::AssertionFailure() << "type the host";
  if (!fill("Server port", port)) return ::testing::AssertionFailure() << "type the port";
  if (!fill("Pairing code", code)) return ::testing::AssertionFailure() << "type the code";
  if (!page_.press("Pair")) return ::testing::AssertionFailure() << "press Pair";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ServersPanel::pair_discovered(const std::string& name, const std::string& code,
                                                         std::chrono::seconds limit) {
  if (!lists(name, limit)) return ::testing::AssertionFailure() << "no server " << name << " listed";
  // Needs no polling: lists() has just seen the row.
  if (!page_.press_in_row(name, "Use")) return ::testing::AssertionFailure() << "press Use for " << name;
  if (!fill("Pairing code", code)) return ::testing::AssertionFailure() << "type the code";
  if (!page_.press("Pair")) return ::testing::AssertionFailure() << "press Pair";
  return ::testing::AssertionSuccess();
}

bool ServersPanel::lists(const std::string& first_cell, std::chrono::seconds limit) {
  return within(limit, [&] {
    for (const auto& row : page_.table_rows()) {
      // The whole first cell must match, and front() needs a row with at least one cell.
      if (!row.empty() && row.front() == first_cell) return true;
    }
    return false;
  });
}

bool ServersPanel::shows(const std::string& text, std::chrono::seconds limit) {
  return within(limit, [&] { return page_.shows(text); });
}

}  // namespace vorn::boot_test
