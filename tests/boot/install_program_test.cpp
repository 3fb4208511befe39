// The `vorn` program itself under a display, its install panel used as a
// user would: pressing the file button, typing the package's path into the
// file dialog's location field, then "Install". Package v1 of the test
// plugin "versioned" installs and its "version" command answers through the
// plugins panel; v2 replaces it once the page acknowledged its surface, and
// its journalled steps end "applied"; a v3 that asks for a new permission
// brings up the panel's permission prompt. The saved package files are gone
// at the end.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/boot/boot_support.hpp"
#include "tests/boot/page_driver.hpp"
#include "tests/boot/program_support.hpp"
#include "tests/boot/servers_panel.hpp"
#include "zip_writer.hpp"

namespace vorn::boot_test {
namespace {

using namespace std::chrono_literals;
namespace pt = packaging_test;

// A package of "versioned" at `version` whose library is `library`.
void write_versioned_package(const fs::path& file, const std::string& version, const char* library,
                             const std::string& permissions) {
  const std::string manifest = fmt::format(
      R"({{"id":"versioned","name":"Versioned","version":"{}","platform":"linux-x64","binary":{{"name":"plugin.so"}},)"
      R"("plugin_api_version":6,"min_app_version":"0.0.1","permissions":{}}})",
      version, permissions);
  pt::write_file(file, pt::build_zip({pt::stored("manifest.json", manifest),
                                      pt::stored("plugin.so", pt::read_file(library))}));
}

// The program's visible windows other than `main` (its file dialog).
std::vector<unsigned long> other_windows(pid_t pid, unsigned long main) {
  std::vector<unsigned long> out;
  const std::string command = fmt::format("xdotool search --onlyvisible --pid {} 2>/dev/null", pid);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[64];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const unsigned long id = std::strtoul(line, nullptr, 10);
    if (id != 0 && id != main) out.push_back(id);
  }
  ::pclose(pipe);
  return out;
}

// Presses the panel's file button and, in the file dialog, types the
// package's path into the location field (Ctrl+L), as a user does.
::testing::AssertionResult pick_file(PageDriver& page, pid_t pid, unsigned long main, const fs::path& file) {
  // The dialog is the window that was not there before the press: the
  // process can show other windows of its own meanwhile (a tooltip, a
  // completion popup), and those are not the dialog.
  const std::vector<unsigned long> before = other_windows(pid, main);
  const auto is_new = [&](unsigned long id) { return std::find(before.begin(), before.end(), id) == before.end(); };
  if (!within(30s, [&] { return page.press("Plugin package file"); }))
    return ::testing::AssertionFailure() << "press the file button";
  unsigned long dialog = 0;
  if (!within(30s, [&] {
        for (unsigned long id : other_windows(pid, main))
          if (is_new(id)) dialog = id;
        return dialog != 0;
      }))
    return ::testing::AssertionFailure() << "no file dialog opened";
  // The location field is read back: keys typed while the dialog was still
  // switching to it were lost (the field then held the path without its
  // first folder).
  if (!page.set_dialog_location(file.string(), dialog))
    return ::testing::AssertionFailure() << "type the path: " << page.last_failure();
  // The dialog closes once it took the file; Return again if the first one
  // only completed the name.
  const auto dialog_shown = [&] {
    const auto now = other_windows(pid, main);
    return std::find(now.begin(), now.end(), dialog) != now.end();
  };
  if (!within(30s, [&] {
        if (!dialog_shown()) return true;
        const std::string enter = fmt::format("xdotool windowfocus --sync {} key Return", dialog);
        (void)std::system(enter.c_str());
        return !dialog_shown();
      }))
    return ::testing::AssertionFailure() << "the file dialog stayed open";
  return ::testing::AssertionSuccess();
}

// From the file's pick to the panel's preview: the page reads the package
// and the core stages and previews it. On a loaded two-core machine that
// took 29 s once, so 30 s was outrun; the wait ends as soon as it shows.
constexpr auto kStaging = 120s;

// Runs "version" of "versioned" from the plugins panel's form.
::testing::AssertionResult invoke_version(PageDriver& page, unsigned long window) {
  if (!within(30s, [&] { return page.choose("versioned", window); }))
    return ::testing::AssertionFailure() << "choose versioned: " << page.last_failure();
  if (!page.set_field(0, "version", window))
    return ::testing::AssertionFailure() << "type the command: " << page.last_failure();
  if (!page.set_field(1, "{}", window))
    return ::testing::AssertionFailure() << "type the arguments: " << page.last_failure();
  if (!page.press("Invoke")) return ::testing::AssertionFailure() << "press Invoke";
  return ::testing::AssertionSuccess();
}

TEST(InstallProgram, PanelInstallsReplacesAndAsksForNewPermissions) {
  TempDir home;
  const fs::path tmp = home.path() / "tmp";
  fs::create_directories(tmp);
  const fs::path v1 = home.path() / "versioned-1.vpz";
  const fs::path v2 = home.path() / "versioned-2.vpz";
  const fs::path v3 = home.path() / "versioned-3.vpz";
  write_versioned_package(v1, "1.0.0", TP_VERSIONED_V1, "null");
  write_versioned_package(v2, "2.0.0", TP_VERSIONED_V2, "null");
  write_versioned_package(v3, "3.0.0", TP_VERSIONED_V1, R"(["network"])");

  Program program = start_vorn(home.path(), {"VORN_LAN_DISCOVERY=off", "TMPDIR=" + tmp.string()}, "install");
  ASSERT_TRUE(wait_for_text(program, program.out, kReadyLine)) << slurp_file(program.out);
  PageDriver page(program.pid);
  ASSERT_TRUE(page.wait_for_page()) << slurp_file(program.out);
  ProgramWindow window(program.pid);
  ASSERT_TRUE(window.found());

  // v1: a first install.
  ASSERT_TRUE(pick_file(page, program.pid, window.id(), v1)) << slurp_file(program.out);
  ASSERT_TRUE(within(kStaging, [&] { return page.shows("ready to install versioned v1.0.0"); })) << slurp_file(program.out);
  ASSERT_TRUE(page.press("Install"));
  ASSERT_TRUE(within(60s, [&] { return page.shows("installed versioned v1.0.0"); })) << slurp_file(program.out);
  ASSERT_TRUE(invoke_version(page, window.id())) << slurp_file(program.out);
  EXPECT_TRUE(within(30s, [&] { return page.shows(R"({"version":"1.0.0"})"); })) << slurp_file(program.out);

  // v2 replaces it: the page acknowledges the new surface, the run commits.
  ASSERT_TRUE(pick_file(page, program.pid, window.id(), v2)) << slurp_file(program.out);
  ASSERT_TRUE(within(kStaging, [&] { return page.shows("ready to install versioned v2.0.0"); })) << slurp_file(program.out);
  ASSERT_TRUE(page.press("Install"));
  ASSERT_TRUE(within(60s, [&] { return page.shows("installed versioned v2.0.0"); })) << slurp_file(program.out);
  // The run's journal steps as the panel lists them: the surface was
  // acknowledged and the run committed as applied. The answer goes to the
  // page at once and the steps with the next batch of events, so the last
  // step may show a moment after the answer.
  EXPECT_TRUE(within(30s, [&] { return page.shows("versioned → 2.0.0: surfaced"); })) << slurp_file(program.out);
  EXPECT_TRUE(within(30s, [&] { return page.shows("versioned → 2.0.0: applied"); })) << slurp_file(program.out);
  // The updates panel's journal holds the run as applied (plugin, from, to, phase, outcome).
  EXPECT_TRUE(within(30s, [&] {
    for (const auto& r : page.table_rows()) {
      if (r.size() > 5 && r[1] == "versioned" && r[2] == "1.0.0" && r[3] == "2.0.0" && r[4] == "committed" &&
          r[5] == "applied")
        return true;
    }
    return false;
  })) << "no applied journal row for versioned 2.0.0\n" << slurp_file(program.out);
  ASSERT_TRUE(invoke_version(page, window.id())) << slurp_file(program.out);
  EXPECT_TRUE(within(30s, [&] { return page.shows(R"({"version":"2.0.0"})"); })) << slurp_file(program.out);

  // v3 asks for a permission v1 and v2 never had: the user is asked first.
  ASSERT_TRUE(pick_file(page, program.pid, window.id(), v3)) << slurp_file(program.out);
  ASSERT_TRUE(within(kStaging, [&] { return page.shows("ready to install versioned v3.0.0"); })) << slurp_file(program.out);
  ASSERT_TRUE(page.press("Install"));
  EXPECT_TRUE(within(30s, [&] { return page.shows("versioned v3.0.0 asks for new permissions: network"); }))
      << slurp_file(program.out);
  ASSERT_TRUE(page.press("Do not install"));
  EXPECT_TRUE(within(30s, [&] { return page.shows("not installed: the new permissions were not allowed"); }));

  // Every saved package file was deleted again.
  // (The program's runtime folder is private: the parent is made there.)
  const fs::path saved = home.path() / "runtime" / "vorn-plugin-temp" / "vorn-plugins";
  EXPECT_TRUE(within(30s, [&] { return fs::is_empty(saved); })) << slurp_file(program.out);

  window.request_close();
  const auto status = wait_for_end(program, 30s);
  ASSERT_TRUE(status.has_value()) << slurp_file(program.out);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << slurp_file(program.out);
}

}  // namespace
}  // namespace vorn::boot_test
