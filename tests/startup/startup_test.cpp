// Start-up inputs: the product name, the ".env" file and AppConfig.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "child_process.hpp"
#include "app/config.hpp"
#include "app/env_file.hpp"
#include "app/initialize.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using env_file::Outcome;

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// caller's next read. An existing file is truncated, but a missing directory isn't created, and a
// failed open goes unreported. Binary mode keeps bytes such as 0xff as given.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// ----- product name -----

TEST(ProductName, FromConfigurationFile) {
  TempDir dir;
  const fs::path file = dir.path() / "vorn.conf.json";
  // Only a string under "productName" in a parsable object is taken, and an empty one counts: ""
  // stays "". No file, a number, an array, an absent key, cut-short JSON and invalid UTF-8 all
  // give "Application".
  const std::pair<std::optional<std::string>, std::string> table[] = {
      {std::nullopt, "Application"},  // no file
      {R"({"productName": "vorn", "version": "1.5.3"})", "vorn"},
      {R"({"productName": ""})", ""},
      {R"({"productName": 3})", "Application"},
      {R"(["productName", "vorn"])", "Application"},
      {R"({"version": "1.5.3"})", "Application"},
      {R"({"productName": "vorn")", "Application"},         // cut short
      {"{\"productName\": \"v\xff\"}", "Application"},       // not UTF-8
  };
  for (const auto& [content, expected] : table) {
    // Each row starts without a file, so the nullopt row really tests absence; removing a file
    // that isn't there is no error.
    fs::remove(file);
    if (content) write_text(file, *content);
    EXPECT_EQ(initialize::read_product_name_from(file), expected) << content.value_or("<none>");
  }
}

TEST(ProductName, ShippedConfigurationNamesTheExecutable) {
  // kProductConfigPath has to stay relative: joining an absolute path with "/" would drop
  // VORN_SOURCE_DIR.
  EXPECT_EQ(initialize::read_product_name_from(fs::path(VORN_SOURCE_DIR) / initialize::kProductConfigPath), "vorn");
}

TEST(ProductName, ReadRelativeToWorkingDirectory) {
  TempDir dir;
  // The working directory belongs to the whole process, so it is remembered here and put back at
  // the end. The checks in between are EXPECTs, which don't return early and skip that step.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(initialize::read_product_name(), "Application");
  fs::create_directories(dir.path() / "src");
  write_text(dir.path() / initialize::kProductConfigPath, R"({"productName": "named here"})");
  EXPECT_EQ(initialize::read_product_name(), "named here");
  fs::current_path(before);
}

// ----- ".env" -----

TEST(EnvFile, ParseLine) {
  struct Case {
    std::string line;
    std::optional<env_file::Assignment> expected;  // nullopt: nothing to assign
    bool error = false;
  };
  // Rows show the quoting rules: in B the "#" after a space starts a comment and the blanks around
  // the value go, while in F "a#b" is kept whole. Double quotes turn backslash-n into a newline;
  // single quotes keep "a # b" literally. The rows with a zero byte pass an explicit length, as
  // the std::string constructor would otherwise stop at that byte.
  const Case table[] = {
      {"A=1", env_file::Assignment{"A", "1"}},
      {"export B = two words # comment", env_file::Assignment{"B", "two words"}},
      {"C=\"x\\ny \\\"q\\\"\" # after", env_file::Assignment{"C", "x\ny \"q\""}},
      {"D='a # b'", env_file::Assignment{"D", "a # b"}},
      {"E=", env_file::Assignment{"E", ""}},
      {"F=a#b", env_file::Assignment{"F", "a#b"}},
      {"G.H_1=v\r", env_file::Assignment{"G.H_1", "v"}},
      {"", std::nullopt},
      {"   # comment", std::nullopt},
      {"=x", std::nullopt, true},
      {"no assignment", std::nullopt, true},
      {"1X=2", std::nullopt, true},
      {"I=\"unterminated", std::nullopt, true},
      {"J='one' two", std::nullopt, true},
      // A zero byte would cut the value short in the environment.
      {std::string("K=ab\0cd", 7), std::nullopt, true},
      {std::string("L=\"a\0b\"", 7), std::nullopt, true},
      {std::string("M='a\0'", 6), std::nullopt, true},
      {std::string("# comment\0", 10), std::nullopt, true},
  };
  for (const auto& c : table) {
    const auto parsed = env_file::parse_line(c.line);
    // Stops at the first row with the wrong outcome.
    ASSERT_EQ(parsed.has_value(), !c.error) << c.line;
    // The comparison is between optionals: a blank or comment line must succeed with nullopt,
    // which differs from "E=", an assignment of the empty string.
    if (parsed) { EXPECT_EQ(*parsed, c.expected) << c.line; }
  }
}

class EnvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables already set win over the file, so a leftover value would hide what the loader
    // does.
    for (const char* v : kVars) ::unsetenv(v);
    fs::create_directories(nested_);
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  static constexpr const char* kVars[] = {"VORN_T_FIRST", "VORN_T_SECOND", "VORN_T_THIRD", "VORN_T_FOURTH"};
  // Must be declared before env_ and nested_, whose initialisers use its path.
  TempDir root_;
  fs::path env_ = root_.path() / ".env";
  fs::path nested_ = root_.path() / "a" / "b";
};

TEST_F(EnvFileTest, FoundInParentAndExistingVariablesWin) {
  // The mode is then set explicitly because the umask decides what a new file gets: with 0002 it
  // would be 0664, which the loader refuses.
  write_text(env_, "# settings\nVORN_T_FIRST=from file\n\nVORN_T_SECOND=\"file value\"\n");
  ::chmod(env_.c_str(), 0644);
  ::setenv("VORN_T_SECOND", "from parent process", 1);
  fs::create_directory(nested_ / ".env");  // not a regular file: the search goes on upwards

  const Outcome o = env_file::load_from(nested_);
  EXPECT_EQ(o.kind, Outcome::Kind::Loaded);
  EXPECT_EQ(o.path, env_);
  EXPECT_STREQ(std::getenv("VORN_T_FIRST"), "from file");
  EXPECT_STREQ(std::getenv("VORN_T_SECOND"), "from parent process");
  EXPECT_EQ(env_file::report_line(o),
            std::make_pair("✓ Environment variables loaded from: " + env_.string() + "\n", false));
}

TEST_F(EnvFileTest, MalformedThirdLineKeepsTheFirstTwo) {
  write_text(env_, "VORN_T_FIRST=1\nVORN_T_SECOND=2\nthis is not an assignment\nVORN_T_FOURTH=4\n");
  ::chmod(env_.c_str(), 0644);
  const Outcome o = env_file::load_from(nested_);
  ASSERT_EQ(o.kind, Outcome::Kind::Error);
  EXPECT_STREQ(std::getenv("VORN_T_FIRST"), "1");
  EXPECT_STREQ(std::getenv("VORN_T_SECOND"), "2");
  EXPECT_EQ(std::getenv("VORN_T_FOURTH"), nullptr);
  const auto [line, to_stderr] = env_file::report_line(o);
  EXPECT_TRUE(to_stderr);
  EXPECT_EQ(line, "⚠ Error loading .env file: " + env_.string() +
                      " line 3: expected \"=\" after the variable name this - continuing with system "
                      "environment variables\n");
}

TEST_F(EnvFileTest, UnsafeFileIsIgnored) {
  struct Case {
    mode_t mode;
    uid_t owner;  // (uid_t)-1: unchanged
    // Starts with a space because it is appended directly to the path in the expected message.
    std::string reason;
  };
  // 0664 adds write permission for the group, 0646 for others; either one is enough for refusal.
  std::vector<Case> table = {
      {0664, static_cast<uid_t>(-1), " is writable by users other than its owner"},
      {0646, static_cast<uid_t>(-1), " is writable by users other than its owner"},
  };
  // Only root can give a file to someone else.
  if (::geteuid() == 0) table.push_back({0644, 65534, " is not owned by the current user"});
  for (const auto& c : table) {
    SCOPED_TRACE(c.reason);
    write_text(env_, "VORN_T_THIRD=planted\n");
    ::chmod(env_.c_str(), c.mode);
    if (c.owner != static_cast<uid_t>(-1)) { ASSERT_EQ(::chown(env_.c_str(), c.owner, static_cast<gid_t>(-1)), 0); }
    const Outcome o = env_file::load_from(nested_);
    EXPECT_EQ(o.kind, Outcome::Kind::Error);
    // Refusal comes before any assignment, unlike a malformed line, which keeps the ones before
    // it.
    EXPECT_EQ(std::getenv("VORN_T_THIRD"), nullptr);
    EXPECT_EQ(env_file::report_line(o).first, "⚠ Error loading .env file: " + env_.string() + c.reason +
                                                  " - continuing with system environment variables\n");
    fs::remove(env_);
  }
}

TEST(EnvFileReport, NotFoundLine) {
  // A default-constructed Outcome means that no file was found, which is reported as information,
  // not on standard error.
  EXPECT_EQ(env_file::report_line(Outcome{}),
            std::make_pair(std::string("ℹ No .env file found - using system environment variables only\n"), false));
}

// ----- AppConfig -----

TEST(AppConfig, FromEnvironment) {
  struct Case {
    std::optional<std::string> base;
    std::optional<std::string> enrichment;
    std::string expected_base;
    std::string expected_api;
    bool expected_enrichment;
  };
  // The API address is the base plus "/api" with nothing trimmed, so a base ending in "/" yields
  // "//api". An empty base is kept and gives "/api"; only an unset or non-UTF-8 one falls back to
  // localhost. Enrichment is off for exactly "0": "00", "0 " and "false" leave it on.
  const Case table[] = {
      {std::nullopt, std::nullopt, "http://localhost:3100", "http://localhost:3100/api", true},
      {"https://meta.example/", "0", "https://meta.example/", "https://meta.example//api", false},
      {"", "false", "", "/api", true},
      {" http://x ", "00", " http://x ", " http://x /api", true},
      {"http://y", "0 ", "http://y", "http://y/api", true},
      {"http://y", " 0", "http://y", "http://y/api", true},
      {"http://y", "", "http://y", "http://y/api", true},
      {"bad\xff", "\xff", "http://localhost:3100", "http://localhost:3100/api", true},  // not UTF-8
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.base.value_or("<unset>") + " / " + c.enrichment.value_or("<unset>"));
    // Unset and empty are separate cases, so nullopt has to remove the variable rather than set it
    // to "".
    if (c.base) ::setenv("VITE_VENDURE_API_URL", c.base->c_str(), 1); else ::unsetenv("VITE_VENDURE_API_URL");
    if (c.enrichment) ::setenv("VORN_HOST_ENRICHMENT_ENABLED", c.enrichment->c_str(), 1);
    else ::unsetenv("VORN_HOST_ENRICHMENT_ENABLED");
    const auto config = config::AppConfig::from_env();
    EXPECT_EQ(config.base_url, c.expected_base);
    EXPECT_EQ(config.api_url, c.expected_api);
    EXPECT_EQ(config.host_enrichment_enabled, c.expected_enrichment);
  }
  ::unsetenv("VITE_VENDURE_API_URL");
  ::unsetenv("VORN_HOST_ENRICHMENT_ENABLED");
}

TEST(AppConfig, LanDiscoverySwitch) {
  const char* before = std::getenv("VORN_LAN_DISCOVERY");
  // Copied into a string because the pointer from getenv may no longer be valid once the loop
  // calls setenv or unsetenv.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  // Only the exact lower-case "off" disables discovery; "OFF", "off " and "0" leave it on.
  const std::pair<std::optional<std::string>, bool> table[] = {
      {std::nullopt, true}, {"off", false}, {"on", true}, {"OFF", true}, {"off ", true}, {"0", true}, {"", true},
  };
  for (const auto& [value, expected] : table) {
    SCOPED_TRACE(value.value_or("<unset>"));
    if (value) ::setenv("VORN_LAN_DISCOVERY", value->c_str(), 1); else ::unsetenv("VORN_LAN_DISCOVERY");
    EXPECT_EQ(config::AppConfig::from_env().lan_discovery, expected);
  }
  // Puts back what the test process was started with, including the unset state, for the tests
  // that follow.
  if (saved) ::setenv("VORN_LAN_DISCOVERY", saved->c_str(), 1); else ::unsetenv("VORN_LAN_DISCOVERY");
}

}  // namespace
}  // namespace vorn::test
