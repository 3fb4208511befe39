// The `vorn` program itself under a display, with test plugins in a
// temporary data directory ("versioned" at 2.0.0 with 1.0.0 behind it in
// ".previous"), driven through its page: the plugins panel's table, buttons
// and command form, worked through the accessibility bus as a user's tools
// would. Three panics from the page quarantine "versioned" and the rollback
// brings 1.0.0 back ("plugin:auto_recovered" shows in the page's event
// list); clearing a quarantine, disable, enable, reload and roll back work
// from the panel. Typing goes to the window with xdotool.

#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/boot/boot_support.hpp"
#include "tests/boot/page_driver.hpp"
#include "tests/boot/program_support.hpp"

namespace vorn::boot_test {
namespace {

using namespace std::chrono_literals;


// The panel's columns.
enum Column { kId, kVersion, kReadiness, kStatus, kLoaded, kPrevious, kError };

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 45s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(150ms);
  }
  return false;
}

void install(const fs::path& data, const std::string& id, const char* live, const char* previous) {
  const fs::path dir = data / "plugins" / id;
  fs::create_directories(dir / ".previous");
  fs::copy_file(live, dir / "plugin.so");
  fs::copy_file(previous, dir / ".previous" / "plugin.so");
}

class PluginsPanel {
 public:
  PluginsPanel(PageDriver& page, unsigned long window) : page_(page), window_(window) {}

  // The row of `id` as the panel shows it (empty when it is not listed).
  std::vector<std::string> row(const std::string& id) {
    for (auto& r : page_.table_rows()) {
      if (r.size() > kError && r[kId] == id) return r;
    }
    return {};
  }
  // Waits until the row of `id` reads `want` in the given columns.
  bool row_reads(const std::string& id, const std::vector<std::pair<Column, std::string>>& want) {
    return eventually([&] {
      auto r = row(id);
      if (r.empty()) return false;
      for (const auto& [column, text] : want) {
        if (r[column] != text) return false;
      }
      return true;
    });
  }
  // Runs `command` of `id` from the panel's form; says which step failed.
  ::testing::AssertionResult invoke(const std::string& id, const std::string& command) {
    if (!page_.choose(id, window_)) return ::testing::AssertionFailure() << "choose " << id;
    if (!page_.set_field(0, command, window_)) return ::testing::AssertionFailure() << "type " << command;
    if (!page_.set_field(1, "{}", window_)) return ::testing::AssertionFailure() << "type the arguments";
    if (!page_.press("Invoke")) return ::testing::AssertionFailure() << "press Invoke";
    return ::testing::AssertionSuccess();
  }
  bool shows(const std::string& text) {
    return eventually([&] { return page_.shows(text); });
  }
  std::string describe(const std::string& id) {
    std::string out;
    for (const auto& cell : row(id)) out += "[" + cell + "]";
    return out;
  }

 private:
  PageDriver& page_;
  unsigned long window_;
};

TEST(PluginOpsProgram, PanicsQuarantineAndRollBackAndThePanelManagesPlugins) {
  TempDir home;
  const fs::path data = home.path() / "data" / "vorn.app";
  install(data, "versioned", TP_VERSIONED_V2, TP_VERSIONED_V1);
  install(data, "good", TP_GOOD, TP_GOOD);

  const Program p = start_vorn(home.path(), {}, "ops");
  ASSERT_TRUE(wait_for_text(p, p.out, kReadyLine)) << slurp_file(p.out);
  ProgramWindow window(p.pid);
  ASSERT_TRUE(window.found()) << slurp_file(p.out);
  PageDriver page(p.pid);
  ASSERT_TRUE(page.wait_for_page()) << "the page is not on the accessibility bus\n" << slurp_file(p.out);
  PluginsPanel panel(page, window.id());

  // Both listed, loaded, each with a previous payload.
  ASSERT_TRUE(panel.row_reads("versioned", {{kVersion, "2.0.0"}, {kReadiness, "ready"}, {kStatus, "healthy"},
                                            {kLoaded, "loaded"}, {kPrevious, "yes"}}))
      << panel.describe("versioned");
  ASSERT_TRUE(panel.row_reads("good", {{kReadiness, "ready"}, {kLoaded, "loaded"}, {kPrevious, "yes"}}))
      << panel.describe("good");

  // Three panics from the form: the third quarantines, the follow-up rolls
  // back to 1.0.0 and the page hears of it.
  for (int strike = 1; strike <= 3; ++strike) {
    SCOPED_TRACE(strike);
    ASSERT_TRUE(panel.invoke("versioned", "boom"));
    ASSERT_TRUE(panel.shows("\"panic_count\":" + std::to_string(strike)));
  }
  EXPECT_TRUE(panel.shows(R"(plugin:quarantined{"plugin_id":"versioned","reason":"runtime_panic")"));
  EXPECT_TRUE(panel.shows(R"(plugin:auto_recovered{"plugin_id":"versioned"})"));
  ASSERT_TRUE(panel.row_reads("versioned", {{kVersion, "1.0.0"}, {kStatus, "healthy"}, {kLoaded, "loaded"},
                                            {kPrevious, "no"}}))
      << panel.describe("versioned");
  ASSERT_TRUE(panel.invoke("versioned", "version"));
  EXPECT_TRUE(panel.shows(R"({"version":"1.0.0"})"));

  // The strikes stay: one more panic quarantines 1.0.0, which has nothing
  // behind it, so it stays unloaded. Clearing the quarantine makes it healthy;
  // an unloaded plugin cannot be hot-reloaded, so it waits for the next start.
  ASSERT_TRUE(panel.invoke("versioned", "boom"));
  ASSERT_TRUE(panel.row_reads("versioned", {{kStatus, "quarantined (runtime_panic)"}, {kLoaded, "not loaded"}}))
      << panel.describe("versioned");
  ASSERT_TRUE(page.press_in_row("versioned", "Clear quarantine"));
  EXPECT_TRUE(panel.shows(R"(plugin:state_changed{"event":"quarantine_cleared","plugin_id":"versioned","reloaded":false)"));
  EXPECT_TRUE(panel.row_reads("versioned", {{kStatus, "healthy"}, {kReadiness, "pending_restart"}}))
      << panel.describe("versioned");

  // Disable, enable, reload and roll back "good" from its row.
  ASSERT_TRUE(page.press_in_row("good", "Disable"));
  EXPECT_TRUE(panel.row_reads("good", {{kReadiness, "disabled"}, {kLoaded, "not loaded"}})) << panel.describe("good");
  ASSERT_TRUE(page.press_in_row("good", "Enable"));
  EXPECT_TRUE(panel.row_reads("good", {{kReadiness, "ready"}, {kLoaded, "loaded"}})) << panel.describe("good");
  ASSERT_TRUE(page.press_in_row("good", "Reload"));
  EXPECT_TRUE(panel.shows("reload_plugin good: done"));
  EXPECT_TRUE(panel.shows(R"(plugin:reloaded{"plugin_id":"good")"));
  ASSERT_TRUE(page.press_in_row("good", "Roll back"));
  EXPECT_TRUE(panel.shows("rollback_plugin good: done"));
  EXPECT_TRUE(panel.row_reads("good", {{kPrevious, "no"}, {kLoaded, "loaded"}, {kStatus, "healthy"}}))
      << panel.describe("good");

  window.request_close();
  const auto status = wait_for_end(p, 20s);
  ASSERT_TRUE(status.has_value()) << "still running after the quit\n" << slurp_file(p.out);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

}  // namespace
}  // namespace vorn::boot_test
