// The `vorn` program under a display with the test "quillrun" downloader,
// driven through its page's downloads panel as a user would: a URL typed
// into the panel reaches the plugin's "create_from_url" at the worker's next
// pass, and the session it reports shows its events, progress and
// completion; pause, resume and cancel reach the plugin. A URL queued while
// the plugin is disabled stays queued through a kill -9 and is submitted
// once the plugin is enabled after the restart. The plugin writes each call
// it gets to a log file of the test's.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/boot/boot_support.hpp"
#include "tests/boot/page_driver.hpp"
#include "tests/boot/program_support.hpp"

namespace vorn::boot_test {
namespace {

using namespace std::chrono_literals;

// The session table's columns, and the plugins table's readiness column.
enum SessionColumn { kSessionName, kSessionStatus, kSessionProgress, kSessionEvents };
constexpr std::size_t kPluginReadiness = 2;

// The session id the test plugin gives a URL (its FNV-1a hash, 64 bits).
std::string downloader_session_id(const std::string& url) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : url) h = (h ^ ch) * 1099511628211ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// The program with the downloader installed, its page and its window.
class DownloadsProgram {
 public:
  explicit DownloadsProgram(const fs::path& home) : home_(home), log_(home / "quillrun.log") {
    const fs::path dir = home / "data" / "vorn.app" / "plugins" / "quillrun";
    fs::create_directories(dir);
    fs::copy_file(TP_QUILLRUN, dir / "plugin.so");
  }

  void start(const std::string& tag) {
    program_ = start_vorn(home_, {"VORN_LAN_DISCOVERY=off", "VORN_TEST_PLUGIN_LOG=" + log_.string()}, tag);
    ASSERT_TRUE(wait_for_text(program_, program_.out, kReadyLine)) << slurp_file(program_.out);
    window_.emplace(program_.pid);
    ASSERT_TRUE(window_->found()) << slurp_file(program_.out);
    page_.emplace(program_.pid);
    ASSERT_TRUE(page_->wait_for_page()) << slurp_file(program_.out);
    ASSERT_TRUE(until([&] { return page_->shows("Sessions"); })) << slurp_file(program_.out);
  }

  // Types `url` into the panel and presses its button.
  void download(const std::string& url) {
    ASSERT_TRUE(page_->set_named_field("Download URL", url, window_->id()));
    ASSERT_TRUE(page_->press("Download"));
  }

  // Runs the plugin's `command` with `args` from the plugins panel's form.
  void invoke(const std::string& command, const std::string& args) {
    ASSERT_TRUE(page_->choose("quillrun", window_->id()));
    ASSERT_TRUE(page_->set_field(0, command, window_->id()));
    ASSERT_TRUE(page_->set_field(1, args, window_->id()));
    ASSERT_TRUE(page_->press("Invoke"));
  }

  // The page's table row whose first cell is `key` (empty when none).
  std::vector<std::string> row(const std::string& key) { return page_->table_row(key); }
  std::string describe(const std::string& key) {
    std::string out;
    for (const auto& cell : row(key)) out += "[" + cell + "]";
    return out.empty() ? "(no row " + key + ")" : out;
  }
  // Waits until the row of `key` has each text within the given column.
  bool row_holds(const std::string& key, const std::vector<std::pair<std::size_t, std::string>>& want) {
    return until([&] {
      auto r = row(key);
      for (const auto& [column, text] : want) {
        if (r.size() <= column || r[column].find(text) == std::string::npos) return false;
      }
      return !r.empty();
    });
  }
  bool row_gone(const std::string& key) {
    return until([&] { return row(key).empty(); });
  }

  // Whether the plugin has logged `line` (a whole line).
  bool plugin_got(const std::string& line) const {
    return ("\n" + slurp_file(log_)).find("\n" + line + "\n") != std::string::npos;
  }
  bool plugin_gets(const std::string& line) {
    return until([&] { return plugin_got(line); });
  }

  // Waits for the end: killed by SIGKILL when `killed`, else a clean exit.
  void ends(bool killed) {
    EXPECT_EQ(end_problem(program_, killed, 30s), "");
    page_.reset();
    window_.reset();
  }

  static bool until(const std::function<bool()>& done) { return holds_within(done, 45s); }

  Program program_;
  std::optional<PageDriver> page_;
  std::optional<ProgramWindow> window_;
  fs::path home_;
  fs::path log_;
};

TEST(DownloadsProgram, PageQueuesToThePluginControlsReachItAndAQueuedItemOutlivesAKill) {
  TempDir home;
  DownloadsProgram d(home.path());
  ASSERT_NO_FATAL_FAILURE(d.start("downloads-first"));

  // Typed into the panel, taken by the worker's next pass: the session the
  // plugin reports shows its start and first progress.
  const std::string first_url = "https://example.invalid/first.iso";
  const std::string first = downloader_session_id(first_url);
  const std::string first_row = "Download " + first;
  ASSERT_NO_FATAL_FAILURE(d.download(first_url));
  ASSERT_TRUE(d.plugin_gets("create_from_url " + first_url)) << slurp_file(d.program_.out);
  ASSERT_TRUE(d.row_holds(first_row, {{kSessionStatus, "downloading"},
                                      {kSessionProgress, "40.0 %"},
                                      {kSessionEvents, "started, progress"}}))
      << d.describe(first_row);
  EXPECT_TRUE(d.row_gone(first_url)) << "the submitted item is still queued: " << d.describe(first_url);

  // Pause and resume reach the plugin, whose reports come back to the row.
  ASSERT_TRUE(d.page_->press_in_row(first_row, "Pause"));
  ASSERT_TRUE(d.plugin_gets("pause " + first));
  ASSERT_TRUE(d.row_holds(first_row, {{kSessionStatus, "paused"}})) << d.describe(first_row);
  ASSERT_TRUE(d.page_->press_in_row(first_row, "Resume"));
  ASSERT_TRUE(d.plugin_gets("start " + first));
  ASSERT_TRUE(d.row_holds(first_row, {{kSessionStatus, "downloading"},
                                      {kSessionEvents, "started, progress, started, progress"}}))
      << d.describe(first_row);

  // The plugin finishes it: completed at 100 %.
  ASSERT_NO_FATAL_FAILURE(d.invoke("finish", R"({"id":")" + first + R"("})"));
  ASSERT_TRUE(d.plugin_gets("finish " + first));
  ASSERT_TRUE(d.row_holds(first_row, {{kSessionStatus, "completed"},
                                      {kSessionProgress, "100.0 %"},
                                      {kSessionEvents, "progress, completed"}}))
      << d.describe(first_row);

  // Cancel keeps the files ("forget") and the session leaves the panel.
  ASSERT_TRUE(d.page_->press_in_row(first_row, "Cancel"));
  ASSERT_TRUE(d.plugin_gets("forget " + first));
  EXPECT_TRUE(d.row_gone(first_row)) << d.describe(first_row);

  // Disabled, the plugin gets nothing: the worker passes the item over
  // without spending an attempt.
  ASSERT_TRUE(d.page_->press_in_row("quillrun", "Disable"));
  ASSERT_TRUE(d.row_holds("quillrun", {{kPluginReadiness, "disabled"}})) << d.describe("quillrun");
  const std::string second_url = "https://example.invalid/second.iso";
  ASSERT_NO_FATAL_FAILURE(d.download(second_url));
  ASSERT_TRUE(d.row_holds(second_url, {{1, "retry_scheduled"}, {2, "0 / "}, {3, "Plugin 'quillrun' is disabled"}}))
      << d.describe(second_url);
  ASSERT_EQ(::kill(d.program_.pid, SIGKILL), 0);
  ASSERT_NO_FATAL_FAILURE(d.ends(true));

  // After the restart the item is still queued; enabling the plugin lets
  // the worker submit it.
  ASSERT_NO_FATAL_FAILURE(d.start("downloads-restart"));
  ASSERT_TRUE(d.row_holds(second_url, {{1, "retry_scheduled"}})) << d.describe(second_url);
  ASSERT_TRUE(d.row_holds("quillrun", {{kPluginReadiness, "disabled"}})) << d.describe("quillrun");
  EXPECT_FALSE(d.plugin_got("create_from_url " + second_url));
  ASSERT_TRUE(d.page_->press_in_row("quillrun", "Enable"));
  ASSERT_TRUE(d.plugin_gets("create_from_url " + second_url)) << slurp_file(d.program_.out);
  const std::string second_row = "Download " + downloader_session_id(second_url);
  EXPECT_TRUE(d.row_holds(second_row, {{kSessionEvents, "started, progress"}})) << d.describe(second_row);
  EXPECT_TRUE(d.row_gone(second_url)) << d.describe(second_url);

  d.window_->request_close();
  ASSERT_NO_FATAL_FAILURE(d.ends(false));
}

// A plugin reporting progress for 40 sessions as fast as the registry
// takes it, for as long as the test looks: the page keeps up (it is never
// more than one batch of the latest states behind), so a URL typed in
// meanwhile is queued, reaches the plugin and shows its session; once the
// plugin stops, every session shows the last state it reported.
TEST(DownloadsProgram, ThePageKeepsUpWithAProgressFloodAndEndsWithEachSessionsLatestState) {
  TempDir home;
  DownloadsProgram d(home.path());
  ASSERT_NO_FATAL_FAILURE(d.start("downloads-flood"));
  ASSERT_NO_FATAL_FAILURE(d.invoke("flood_progress", R"({"sessions":40})"));
  ASSERT_TRUE(d.plugin_gets("flood_progress 40")) << slurp_file(d.program_.out);
  ASSERT_TRUE(d.row_holds("Download flood-39", {{kSessionStatus, "downloading"}})) << d.describe("Download flood-39");

  const std::string url = "https://example.invalid/during-the-flood.iso";
  const std::string row = "Download " + downloader_session_id(url);
  ASSERT_NO_FATAL_FAILURE(d.download(url));
  ASSERT_TRUE(d.plugin_gets("create_from_url " + url)) << slurp_file(d.program_.out);
  EXPECT_TRUE(d.row_holds(row, {{kSessionProgress, "40.0 %"}, {kSessionEvents, "started, progress"}}))
      << d.describe(row);
  EXPECT_FALSE(d.plugin_got("flood stopped")) << "the flood went on throughout";

  ASSERT_NO_FATAL_FAILURE(d.invoke("stop_flood", "{}"));
  ASSERT_TRUE(d.plugin_gets("flood stopped"));
  for (int i : {0, 17, 39}) {
    const std::string flooded = "Download flood-" + std::to_string(i);
    EXPECT_TRUE(d.row_holds(flooded, {{kSessionStatus, "paused"}, {kSessionProgress, "77.0 %"}})) << d.describe(flooded);
  }
  d.window_->request_close();
  ASSERT_NO_FATAL_FAILURE(d.ends(false));
}

}  // namespace
}  // namespace vorn::boot_test
