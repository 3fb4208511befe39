// The page's temporary package files, through the command table as the page
// calls them: saving picked bytes into the private "vorn-plugins" folder and
// deleting them again, with the names and paths that must be refused.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "commands/harness.hpp"
#include "install/commands/temp_files.hpp"

namespace vorn::testing {
namespace {

using nlohmann::json;

// Saves and deletes temporary package files by command name and checks the replies and what is
// left on disk. The fixture points TMPDIR at its own directory for the length of a test; a
// successful save answers with a path, which then goes to file_bytes or back into remove.
// answer_text makes replies comparable as text: strings stay as they are and other values become
// JSON, so an empty success reads "null". The table of cases must run in order, since later
// deletions rely on earlier ones.
std::string answer_text(const shell::Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

// A file that cannot be opened reads as an empty string, so existence has to be checked
// separately.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A TMPDIR of the test's own. The folder lies in the packages' private
// parent, which depends on XDG_RUNTIME_DIR, so the test asks for it.
class TempPluginFilesTest : public ::testing::Test {
 protected:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. The
  // members are already built by now, so tmp_ itself was made under the old TMPDIR.
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_tmp_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmp_) ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns a path. On failure the caller gets an empty path.
  static fs::path folder() {
    auto made = plugins::commands::install::temp_plugin_folder();
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return made ? *made : fs::path();
  }
  // Takes json rather than a byte vector so that a test can send elements that are no bytes, such
  // as 256.
  shell::Reply save(const std::string& name, json data) {
    return h_.call("save_temp_plugin_file", json{{"fileName", name}, {"fileData", std::move(data)}});
  }
  shell::Reply remove(const std::string& path) { return h_.call("delete_temp_plugin_file", json{{"filePath", path}}); }

  TempDir tmp_{"vorn-temp-files-test"};
  std::optional<std::string> old_tmp_;
  // Must stay declared before h_, whose initialiser reads its path; destruction then runs in
  // reverse, harness first.
  TempDir data_;
  Harness h_{data_.path()};
};

TEST_F(TempPluginFilesTest, SaveAndDelete) {
  const fs::path outside = tmp_.path() / "outside.vpz";
  std::ofstream(outside) << "keep";

  // Two saves of one name, at once: two files, each with its own bytes.
  const auto first = save("pkg.vpz", json::array({80, 75, 0, 255}));
  const auto second = save("pkg.vpz", json::array({1}));
  ASSERT_TRUE(first.ok) << answer_text(first);
  ASSERT_TRUE(second.ok) << answer_text(second);
  const fs::path first_path = first.value.get<std::string>();
  const fs::path second_path = second.value.get<std::string>();
  EXPECT_NE(first_path, second_path);
  EXPECT_EQ(first_path.parent_path(), folder());
  EXPECT_TRUE(first_path.filename().string().ends_with("-pkg.vpz")) << first_path;
  // The length is needed: without it the string would end at the NUL and hold just "PK".
  EXPECT_EQ(file_bytes(first_path), std::string("PK\0\xff", 4));
  EXPECT_EQ(file_bytes(second_path), "\x01");
  const auto empty = save("empty.vpz", json::array());
  ASSERT_TRUE(empty.ok) << answer_text(empty);
  EXPECT_EQ(fs::file_size(empty.value.get<std::string>()), 0u);

  struct Case {
    const char* what;
    std::function<shell::Reply()> call;
    bool ok;
    std::string answer;  // the reply's text
  };
  // Used as a run-time format string, hence fmt::runtime at the calls; fmt otherwise wants a
  // constant it can check while compiling.
  const std::string refusal = "Refusing to delete '{}': path is outside the vorn-plugins temp directory";
  // This path and the sibling below both begin with the folder's own text, so a plain string
  // prefix test would let them through.
  const std::string climbing = (folder() / ".." / ".." / "outside.vpz").string();
  const std::string sibling = (folder().string() + "-other/x.vpz");
  // The calls are lambdas that run in the loop, not while the table is built. Explicit lengths
  // keep the NUL inside the strings: 3 + 1 + 4 = 8 for the name and 19 + 1 + 8 + 1 = 29 for the
  // message.
  const std::vector<Case> cases = {
      {"a separator in the name", [&] { return save("sub/pkg.vpz", json::array({1})); }, false,
       "Invalid file name: 'sub/pkg.vpz'"},
      {"a NUL in the name", [&] { return save(std::string("pkg\0.vpz", 8), json::array({1})); }, false,
       std::string("Invalid file name: 'pkg\0.vpz'", 29)},
      {"a climbing name", [&] { return save("..", json::array({1})); }, false, "Invalid file name: '..'"},
      {"a value that is no byte", [&] { return save("pkg.vpz", json::array({256})); }, false,
       "invalid args `fileData` for command `save_temp_plugin_file`: invalid value: integer `256`, expected u8"},
      {"a raw payload", [&] { return h_.call("save_temp_plugin_file", std::vector<std::uint8_t>{1, 2}); }, false,
       "command save_temp_plugin_file expected a value for key fileName but the IPC call used a bytes payload"},
      {"delete a saved file", [&] { return remove(first_path.string()); }, true, "null"},
      {"delete it again: missing is removed", [&] { return remove(first_path.string()); }, true, "null"},
      {"delete climbing out with ..", [&] { return remove(climbing); }, false,
       fmt::format(fmt::runtime(refusal), climbing)},
      {"delete outside", [&] { return remove(outside.string()); }, false,
       fmt::format(fmt::runtime(refusal), outside.string())},
      {"delete a folder named like it", [&] { return remove(sibling); }, false,
       fmt::format(fmt::runtime(refusal), sibling)},
      {"delete the folder itself", [&] { return remove(folder().string()); }, false,
       fmt::format(fmt::runtime(refusal), folder().string())},
  };
  for (const auto& c : cases) {
    const auto reply = c.call();
    EXPECT_EQ(reply.ok, c.ok) << c.what;
    EXPECT_EQ(answer_text(reply), c.answer) << c.what;
  }

  // Nothing refused was written or removed; the other saves stay.
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_TRUE(fs::exists(second_path));
  EXPECT_EQ(file_bytes(outside), "keep");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder())) ++files;
  // Three saves succeeded and one file was deleted; the five refused saves must not leave even a
  // partial file.
  EXPECT_EQ(files, 2u);  // the second save and the empty one
}

}  // namespace
}  // namespace vorn::testing
