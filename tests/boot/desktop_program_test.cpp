// The `vorn` program itself under a display, its page's desktop panel used
// as a user would: the page names the application and its window from the
// shell's getters, shows the log file in the file manager (recorded, not
// started), opens a file dialog that the test cancels with Escape, keeps a
// note in the store across a restart, and shows the refusals of a "mailto:"
// link and of a fetch to a host the capability tables do not grant.

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/context.hpp"
#include "tests/boot/boot_support.hpp"
#include "tests/boot/page_driver.hpp"
#include "tests/boot/program_support.hpp"
#include "tests/boot/servers_panel.hpp"

namespace vorn::boot_test {
namespace {

using namespace std::chrono_literals;

const std::string kNote = "kept across a restart";

// Types `text` into the panel's field `field` and presses `button`.
::testing::AssertionResult submit_field(PageDriver& page, unsigned long window, const std::string& field,
                                        const std::string& text, const std::string& button) {
  if (!within(30s, [&] { return page.set_named_field(field, text, window); }))
    return ::testing::AssertionFailure() << "type into " << field;
  if (!page.press(button)) return ::testing::AssertionFailure() << "press " << button;
  return ::testing::AssertionSuccess();
}

// Presses Escape in the program's file dialog, as a user closing it would;
// it is found by its title once it is shown.
bool escape_file_dialog() {
  return within(30s, [] {
    return std::system("xdotool search --onlyvisible --name '^Choose a file$' windowfocus --sync key Escape"
                       " >/dev/null 2>&1") == 0;
  });
}

// Closes the window and expects a clean end.
void close_program(const Program& program, ProgramWindow& window) {
  window.request_close();
  const auto status = wait_for_end(program, 30s);
  ASSERT_TRUE(status.has_value()) << slurp_file(program.out);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << slurp_file(program.out);
}

TEST(DesktopProgram, PageUsesTheShellPluginsAndKeepsAStoreValueAcrossARestart) {
  TempDir home;
  const fs::path data = home.path() / "data" / "vorn.app";
  const fs::path opened = home.path() / "opened.log";
  const std::vector<std::string> env = {"VORN_LAN_DISCOVERY=off", "VORN_OPENER_RECORD=" + opened.string()};

  {
    Program program = start_vorn(home.path(), env, "desktop-1");
    PageDriver page(program.pid);
    ASSERT_TRUE(page.wait_for_page()) << slurp_file(program.out);
    ProgramWindow window(program.pid);
    ASSERT_TRUE(window.found());

    // The getters answer from the program's context and its real window.
    const std::string app_line = "Application: " + std::string(context::kProductName) + " " +
                                 std::string(context::kVersion) + " (" + std::string(context::kIdentifier) + ")";
    EXPECT_TRUE(within(30s, [&] { return page.shows(app_line); })) << slurp_file(program.out);
    EXPECT_TRUE(within(30s, [&] { return page.shows("Window: 1280 × 720, titled \"Vorn\""); }));
    EXPECT_TRUE(within(30s, [&] { return page.shows("Nothing remembered yet."); }));

    // The log file is handed to the file manager, which the test records.
    const fs::path log_file = data / "logs" / "vorn.log";
    ASSERT_TRUE(page.press("Show log file"));
    EXPECT_TRUE(within(30s, [&] { return page.shows("Log file shown: " + log_file.string()); }))
        << slurp_file(program.out);
    EXPECT_EQ(slurp_file(opened), "reveal " + fs::canonical(log_file).string() + "\n");

    // A file dialog, cancelled: the page gets no path.
    ASSERT_TRUE(page.press("Choose a file"));
    ASSERT_TRUE(escape_file_dialog()) << slurp_file(program.out);
    EXPECT_TRUE(within(30s, [&] { return page.shows("No file chosen."); })) << slurp_file(program.out);

    ASSERT_TRUE(submit_field(page, window.id(), "Note to remember", kNote, "Remember"));
    EXPECT_TRUE(within(30s, [&] { return page.shows("Remembered: " + kNote); })) << slurp_file(program.out);

    // Refused by the scopes of the shipped capability tables, with their texts.
    ASSERT_TRUE(submit_field(page, window.id(), "Link to open", "mailto:someone@example.org", "Open link"));
    EXPECT_TRUE(within(30s, [&] {
      return page.shows("url not allowed on the configured scope: mailto:someone@example.org");
    })) << slurp_file(program.out);
    ASSERT_TRUE(submit_field(page, window.id(), "Address to fetch", "https://ungranted.example/", "Fetch address"));
    EXPECT_TRUE(within(30s, [&] {
      return page.shows("url not allowed on the configured scope: https://ungranted.example/");
    })) << slurp_file(program.out);
    // Nothing but the log file was handed on.
    EXPECT_EQ(count_of(slurp_file(opened), "\n"), 1u);

    close_program(program, window);
    EXPECT_NE(slurp_file(data / "stores" / "page.json").find(kNote), std::string::npos);
  }

  // The next start reads the note back from the store file.
  Program program = start_vorn(home.path(), env, "desktop-2");
  PageDriver page(program.pid);
  ASSERT_TRUE(page.wait_for_page()) << slurp_file(program.out);
  ProgramWindow window(program.pid);
  ASSERT_TRUE(window.found());
  EXPECT_TRUE(within(30s, [&] { return page.shows("Remembered: " + kNote); })) << slurp_file(program.out);
  close_program(program, window);
}

}  // namespace
}  // namespace vorn::boot_test
