// Settings, environment and diagnostic-file commands.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "commands/diagnostic_file.hpp"
#include "commands/harness.hpp"
#include "commands/settings_commands.hpp"

namespace vorn::testing {
namespace {

using nlohmann::json;

// Runs the settings, environment and diagnostic-file commands and compares their replies and the
// files they leave, either by command name through Harness or by calling the function directly.
// Tests that touch the disk build their own TempDir, so no files pass between them. Written files
// are read back whole with slurp, which gives an empty string for a file it cannot open.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EnvironmentReplies, ExactJson) {
  // dump() pins key order as well as values. The keys are not alphabetical, so a plain
  // nlohmann::json, which sorts them, would start with appVersion and fail here.
  EXPECT_EQ(commands::app_environment("1.5.3").dump(),
            R"({"platform":"linux","arch":"x64","identifier":"linux-x64","buildFlavor":"standalone",)"
            R"("isTelevision":false,"deviceClass":"desktop","pluginLoading":"dynamic","bundledPlugins":[],)"
            R"("nativePlaybackEnabled":false,"updaterEnabled":true,"canInstallPlugins":true,"appVersion":"1.5.3"})");
  TempDir dir;
  Harness h(dir.path());
  auto mode = commands::get_device_ui_mode(h.app());
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(mode->dump(), R"({"ui_mode_type":"normal","is_television":false})");
  auto env = h.call("get_app_environment");
  ASSERT_TRUE(env.ok);
  EXPECT_EQ(env.value["appVersion"], "1.5.3");
}

TEST(AppearanceSettings, WritesOneCompactObject) {
  TempDir dir;
  Harness h(dir.path() / "nested" / "data");
  auto r = h.call("save_appearance_settings", json{{"theme", "dark"}, {"colorScheme", "blue \"x\""}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  // The arguments went in as a sorted json object with colorScheme first, so theme leading here
  // shows that the command sets its own order.
  EXPECT_EQ(slurp(dir.path() / "nested/data/appearance-settings.json"), R"({"theme":"dark","colorScheme":"blue \"x\""})");
  // A data directory that cannot be created.
  std::ofstream(dir.path() / "file").put('x');
  // The parent is a regular file, so creating a directory below it fails even for root, whom
  // permission bits would not stop.
  Harness blocked(dir.path() / "file" / "data");
  auto e = blocked.call("save_appearance_settings", json{{"theme", "a"}, {"colorScheme", "b"}});
  ASSERT_FALSE(e.ok);
  EXPECT_EQ(e.value.get<std::string>().rfind("Failed to create app data dir: ", 0), 0u) << e.value;
}

TEST(RestartApp, RaisesRestartRequest) {
  TempDir dir;
  Harness h(dir.path());
  auto r = h.call("restart_app");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_TRUE(h.app().restart_requested());
  EXPECT_TRUE(h.call("set_window_background_color", json{{"red", 1}, {"green", 2.5}, {"blue", 255}}).ok);
}

TEST(DiagnosticFile, SanitisesNames) {
  // One underscore replaces a whole UTF-8 character, not a byte: the five bytes of "été" give _t_.
  // Dots stay, so ../etc turns into .._etc, a single path component.
  const std::pair<std::string, std::string> cases[] = {
      {"../etc/passwd x.txt", ".._etc_passwd_x.txt"},
      {"report-1_final.log", "report-1_final.log"},
      {"a\\b:c*d?e", "a_b_c_d_e"},
      {"\xc3\xa9t\xc3\xa9", "_t_"},           // two 2-byte letters
      {"\xe6\x97\xa5\xe6\x9c\xac", "__"},     // two 3-byte letters
      {"\xf0\x9f\x98\x80.txt", "_.txt"},      // one 4-byte character
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(commands::sanitize_diagnostic_file_name(in), out) << in;
}

TEST(DiagnosticFile, DownloadDirFromUserDirs) {
  TempDir dir;
  fs::create_directories(dir.path() / "cfg");
  std::map<std::string, std::string> env{{"HOME", (dir.path() / "home").string()},
                                         {"XDG_CONFIG_HOME", (dir.path() / "cfg").string()}};
  // Reads variables from the map instead of the process environment, so the HOME of the machine
  // running the test has no influence.
  auto lookup = [&](const char* k) -> std::optional<std::string> {
    auto it = env.find(k);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto none = commands::user_download_dir(lookup);
  ASSERT_FALSE(none.has_value());
  std::ofstream(dir.path() / "cfg/user-dirs.dirs") << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n";
  auto missing = commands::user_download_dir(lookup);
  ASSERT_FALSE(missing.has_value());
  auto refused = commands::write_diagnostic_file_in(missing, "x.txt", "data");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().get<std::string>(), "download dir unavailable: " + missing.error());
  std::ofstream(dir.path() / "cfg/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Down loads\"\n";
  auto found = commands::user_download_dir(lookup);
  ASSERT_TRUE(found.has_value()) << found.error();
  // $HOME is expanded with the value from lookup and the space inside the quotes is kept. The test
  // never creates this folder, so the answer must not depend on its existence.
  EXPECT_EQ(*found, dir.path() / "home" / "Down loads");
}

TEST(DiagnosticFile, WritesDirectlyInTheFolderAndRefusesLinks) {
  TempDir dir;
  fs::path downloads = dir.path() / "Downloads";
  auto ok = commands::write_diagnostic_file_in(downloads, "../up/report 1.txt", "héllo");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->get<std::string>(), (downloads / ".._up_report_1.txt").string());
  EXPECT_EQ(slurp(downloads / ".._up_report_1.txt"), "héllo");
  // Replacing an existing file.
  ASSERT_TRUE(commands::write_diagnostic_file_in(downloads, "../up/report 1.txt", "2").has_value());
  // Without truncation the longer first text would show through as "2éllo".
  EXPECT_EQ(slurp(downloads / ".._up_report_1.txt"), "2");

  // Sanitising leaves these names as they are, so the write itself must refuse them: they would
  // name the folder or its parent.
  for (std::string name : {"", ".", ".."}) {
    auto r = commands::write_diagnostic_file_in(downloads, name, "x");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().get<std::string>().rfind("write failed: ", 0), 0u) << r.error();
  }

  // A symbolic link planted under the report's name is not followed.
  fs::path victim = dir.path() / "victim.txt";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, downloads / "diag.txt");
  auto r = commands::write_diagnostic_file_in(downloads, "diag.txt", "overwrite");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get<std::string>().rfind("write failed: ", 0), 0u);
  // Checked besides the error, because an open that followed the link and truncated would have
  // emptied the target even if the write then failed.
  EXPECT_EQ(slurp(victim), "keep");

  // Nor does a FIFO planted there hang the call.
  ASSERT_EQ(::mkfifo((downloads / "pipe.txt").c_str(), 0600), 0);
  // A plain open of a FIFO for writing waits for a reader, and there is none here.
  auto p = commands::write_diagnostic_file_in(downloads, "pipe.txt", "x");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().get<std::string>().rfind("write failed: ", 0), 0u);
}

}  // namespace
}  // namespace vorn::testing
