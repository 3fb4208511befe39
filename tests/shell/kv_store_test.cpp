// The key-value store's files: plain names only, pretty JSON, atomic writes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "temp_dir.hpp"
#include "vorn/shell/core/kv_store.hpp"

namespace {

using vorn::shell::KvStore;
namespace fs = std::filesystem;

// Runs the store against real files in a temporary directory and checks both the error texts and
// what is left on disk. Unsuitable names and malformed content are refused by open(), so a failed
// open() yields an error and no store to work with. Values given to set() are looked for in the
// file after save(), and a second open() reads them back. read_text() opens in binary mode so that
// the comparisons see the exact bytes.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(KvStore, RefusesEveryNameThatIsNotAPlainFileName) {
  vorn::test_support::TempDir dir;
  const struct {
    // A std::string and not a C string, because the last case holds a NUL that would otherwise end
    // the name after "a".
    std::string name;
    std::string why;
  } cases[] = {
      {"", "it is empty"},
      {"/etc/passwd", "without \"/\""},
      {"sub/settings.json", "without \"/\""},
      {"..", "in the application data directory"},
      {".", "in the application data directory"},
      {std::string("a\0b.json", 8), "NUL"},
  };
  for (const auto& c : cases) {
    auto store = KvStore::open(dir.path(), c.name);
    ASSERT_FALSE(store) << c.name;
    EXPECT_NE(store.error().find("invalid store file name"), std::string::npos) << store.error();
    EXPECT_NE(store.error().find(c.why), std::string::npos) << store.error();
  }
  // Refusal has to come before anything is created in the directory.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(KvStore, SavesPrettyJsonThroughARenameAndReadsItBack) {
  vorn::test_support::TempDir dir;
  const fs::path data = dir.path() / "data";  // created by save()
  auto store = KvStore::open(data, "settings.json");
  ASSERT_TRUE(store) << store.error();
  // Neither the file nor its folder exists yet; the store still opens, and an absent key gives an
  // empty result.
  EXPECT_FALSE((*store)->get("closeToTray"));
  (*store)->set("closeToTray", true);
  (*store)->set("list", nlohmann::json::array({1, 2}));
  ASSERT_TRUE((*store)->save());
  const fs::path file = data / "settings.json";
  // Compared whole: two spaces of indentation and no newline after the last brace.
  EXPECT_EQ(read_text(file), "{\n  \"closeToTray\": true,\n  \"list\": [\n    1,\n    2\n  ]\n}");

  // A second name for the old file keeps the old bytes: the new content came
  // in by a rename, not by rewriting the file in place.
  fs::create_hard_link(file, dir.path() / "old-link");
  (*store)->set("closeToTray", false);
  ASSERT_TRUE((*store)->save());
  EXPECT_NE(read_text(dir.path() / "old-link").find("true"), std::string::npos);
  EXPECT_NE(read_text(file).find("false"), std::string::npos);
  // Nothing but the file is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data)) ++entries;
  EXPECT_EQ(entries, 1u);

  auto again = KvStore::open(data, "settings.json");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->get("closeToTray"), nlohmann::json(false));
  EXPECT_EQ((*again)->get("list"), nlohmann::json::array({1, 2}));
}

TEST(KvStore, AFileThatIsNotAJsonObjectDoesNotOpen) {
  vorn::test_support::TempDir dir;
  // An array is valid JSON but no object, the second text breaks off inside a literal, and an
  // existing empty file is refused although a file that does not exist opens.
  for (const char* text : {"[1, 2]", "{\"closeToTray\": tru", ""}) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before open() reads it.
    std::ofstream(dir.path() / "bad.json", std::ios::trunc) << text;
    auto store = KvStore::open(dir.path(), "bad.json");
    ASSERT_FALSE(store) << text;
    EXPECT_NE(store.error().find("failed to read store"), std::string::npos) << store.error();
  }
}

TEST(KvStore, AFailedRenameLeavesNoTemporaryFile) {
  vorn::test_support::TempDir dir;
  auto store = KvStore::open(dir.path(), "s.json");
  ASSERT_TRUE(store);
  // A folder in the file's place: the rename over it fails.
  fs::create_directories(dir.path() / "s.json" / "inside");
  (*store)->set("a", 1);
  auto saved = (*store)->save();
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("failed to save store"), std::string::npos) << saved.error();
  EXPECT_NE(saved.error().find("rename"), std::string::npos) << saved.error();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // This s.json is the folder made above; a leftover temporary file would be a second entry.
  EXPECT_EQ(names, std::vector<std::string>{"s.json"});
}

}  // namespace
