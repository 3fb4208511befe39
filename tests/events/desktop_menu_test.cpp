// The Help menu entry and the decisions of reveal_log_file, with a fake
// file manager in place of D-Bus and the default application.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lifecycle/desktop_menu.hpp"
#include "log_capture.hpp"
#include "vorn/shell/headless/headless.hpp"

namespace vorn::desktop_menu {
namespace {

namespace fs = std::filesystem;
using vorn::log::Level;
// LogCapture::find compares the target exactly, so this must equal the target that reveal_log_file
// logs under; otherwise the checks for no errors would pass without looking at the right records.
constexpr std::string_view kTarget = "Vorn::desktop_menu";

// Gives a test its own data folder, a headless app over it and a list of what the fake file
// manager was asked.
class DesktopMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. The folder is removed before it
    // is made, because a process id can come back and leave old files in the way.
    data_dir = fs::temp_directory_path() /
               ("vorn-desktop-menu-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data_dir);
    fs::create_directories(data_dir / "logs");
    shell::HeadlessApp::Options options;
    options.data_dir = data_dir;
    auto built = shell::HeadlessApp::build(shell::AppBuilder{}, shell::AppContext{}, options);
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can dereference
    // app without a check.
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
  }
  void TearDown() override { fs::remove_all(data_dir); }

  /// A file manager whose answers the test sets; records every request.
  DesktopOpener fake(Result<void, std::string> reveal_answer, Result<void, std::string> open_answer) {
    // The returned opener points back to the fixture and must not outlive it. The reveal answer is
    // delivered through done before the call returns, so requests and log records can be checked
    // right after reveal_log_file. Paths are noted relative to data_dir: the log file becomes
    // "reveal logs/vorn.log".
    return DesktopOpener{
        [this, reveal_answer](const fs::path& item, DesktopOpener::Done done) {
          requests.push_back("reveal " + item.lexically_relative(data_dir).string());
          done(reveal_answer);
        },
        [this, open_answer](const fs::path& folder) {
          requests.push_back("open " + folder.lexically_relative(data_dir).string());
          return open_answer;
        }};
  }

  // Declared first and so destroyed last: records written while app is destroyed still find a live
  // capture.
  vorn::testing::LogCapture logs;
  fs::path data_dir;
  std::unique_ptr<shell::HeadlessApp> app;
  std::vector<std::string> requests;
};

TEST_F(DesktopMenuTest, RevealDecisions) {
  const Result<void, std::string> ok{};
  // The D-Bus error for a bus name that has no owner and cannot be started, as when no file
  // manager is installed.
  const Result<void, std::string> no_fm = fail("org.freedesktop.DBus.Error.ServiceUnknown");
  const Result<void, std::string> no_app = fail("no application for inode/directory");
  struct Case {
    const char* name;
    const char* item_id;
    bool log_file_exists;
    Result<void, std::string> reveal;
    Result<void, std::string> open;
    std::vector<std::string> requests;
    const char* error;  // nullptr: nothing logged
  };
  // The first four rows show that the id is matched exactly, case included. The others walk the
  // fallback: reveal the file, or its folder when the file is missing, and open the folder only
  // when revealing fails.
  const Case cases[] = {
      {"other id", "quit", true, ok, ok, {}, nullptr},
      {"tray id", "tray-show", true, ok, ok, {}, nullptr},
      {"case differs", "Show-Logs", true, ok, ok, {}, nullptr},
      {"empty id", "", true, ok, ok, {}, nullptr},
      {"log file revealed", "show-logs", true, ok, ok, {"reveal logs/vorn.log"}, nullptr},
      {"no log file yet: the folder", "show-logs", false, ok, ok, {"reveal logs"}, nullptr},
      {"no file manager: folder opened", "show-logs", true, no_fm, ok, {"reveal logs/vorn.log", "open logs"},
       nullptr},
      {"both fail: second error logged", "show-logs", true, no_fm, no_app,
       {"reveal logs/vorn.log", "open logs"}, "failed to reveal app logs: no application for inode/directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One app and one capture serve all rows, so what an earlier row left must go first.
    requests.clear();
    logs.clear();
    const fs::path log_file = data_dir / "logs" / "vorn.log";
    if (c.log_file_exists) {
      std::ofstream(log_file) << "line\n";
    } else {
      // Removing a file that does not exist is no error, so this row does not depend on the one
      // before it.
      fs::remove(log_file);
    }
    reveal_log_file(*app, c.item_id, fake(c.reveal, c.open));
    EXPECT_EQ(requests, c.requests);
    auto errors = logs.find(kTarget, Level::Error);
    if (c.error) {
      // Comparing whole lists also demands that exactly one error was logged, so the first failure
      // must not show up beside the second.
      EXPECT_EQ(errors, std::vector<std::string>{c.error});
    } else {
      EXPECT_TRUE(errors.empty());
    }
    EXPECT_TRUE(app->emitted().empty()) << "nothing is shown to the user";
  }
}

TEST_F(DesktopMenuTest, ShowLogsAppendedToHelp) {
  ASSERT_TRUE(add_show_logs_menu_item(*app));
  auto menu = app->menu();
  ASSERT_TRUE(menu.has_value());
  const shell::MenuEntry* help = menu->find(shell::kHelpSubmenuId);
  ASSERT_NE(help, nullptr);
  ASSERT_EQ(help->kind, shell::MenuEntry::Kind::Submenu);
  // back() on an empty vector is undefined, so the test has to stop here when Help has no
  // children.
  ASSERT_FALSE(help->children.empty());
  const shell::MenuEntry& last = help->children.back();
  EXPECT_EQ(last.id, "show-logs");
  EXPECT_EQ(last.text, "Show Log Files");
  EXPECT_TRUE(last.enabled);
  EXPECT_TRUE(last.accelerator.empty());
  EXPECT_EQ(last.kind, shell::MenuEntry::Kind::Item);
  // The rest of the default menu is kept.
  auto defaults = app->default_menu();
  ASSERT_TRUE(defaults);
  // The new item goes inside Help, so the number of top-level entries must stay that of the
  // default menu.
  EXPECT_EQ(menu->entries.size(), defaults->entries.size());
  EXPECT_NE(menu->find(shell::kWindowSubmenuId), nullptr);
  EXPECT_TRUE(logs.find(kTarget, Level::Warn).empty());
}

}  // namespace
}  // namespace vorn::desktop_menu
