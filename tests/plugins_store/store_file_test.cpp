// Opening and saving "registry.json": missing, empty, corrupt, unreadable
// files, the backup, corrupt copies and their pruning.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "plugin_store/plugin_store.hpp"
#include "test_support.hpp"

using namespace vorn::plugins;
using store_test::read_file;
using store_test::TempDir;
using store_test::write_file;
namespace fs = std::filesystem;

namespace {

// Directory iteration has no fixed order, so the sort makes the result repeatable. The match is on
// part of the name, so "other.json.corrupt-x" counts too. The directory must exist, or
// directory_iterator throws.
std::vector<fs::path> corrupt_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find("json.corrupt-") != std::string::npos) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A saved store holding one plugin, as file text.
std::string saved_document(const std::string& id) {
  TempDir d;
  auto s = PluginStore::open(d.path());
  s->data.plugins[id] = store_test::make_plugin(id, d.plugins() / id);
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
  // returning a string cannot do.
  EXPECT_TRUE(s->save());
  return read_file(d.registry());
}

}  // namespace

TEST(StoreFile, NoFileOpensEmptyAndFirstSaveMakesNoBackup) {
  TempDir d;
  auto s = PluginStore::open(d.path());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->data.plugins.empty());
  EXPECT_EQ(s->data.boot_journal.status, BootStatus::in_progress);
  EXPECT_FALSE(fs::exists(d.registry()));
  EXPECT_EQ(s->registry_path(), d.registry());
  ASSERT_TRUE(s->save());
  EXPECT_TRUE(fs::exists(d.registry()));
  EXPECT_FALSE(fs::exists(d.plugins() / "registry.json.bak"));
  const std::string text = read_file(d.registry());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}');
  // Saving again backs up the live file first.
  s->data.safe_mode_active = true;
  ASSERT_TRUE(s->save());
  EXPECT_EQ(read_file(d.plugins() / "registry.json.bak"), text);
  auto again = PluginStore::open(d.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, s->data);
}

// Zero bytes count as corrupt, not as a missing file, so the file is moved aside. With no backup
// here the store falls back to empty, and saving stays allowed.
TEST(StoreFile, EmptyFileIsMovedAsideAndTheBackupTried) {
  TempDir d;
  write_file(d.registry(), "");
  auto s = PluginStore::open(d.path());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->data.plugins.empty());
  EXPECT_FALSE(fs::exists(d.registry()));
  EXPECT_EQ(corrupt_copies(d.plugins()).size(), 1u);
  EXPECT_FALSE(s->save_refusal());
}

TEST(StoreFile, CorruptFileWithGoodBackupRestoresIt) {
  TempDir d;
  const std::string good = saved_document("keep-me");
  write_file(d.registry(), "{\"safe_mode_active\": tru");
  write_file(d.plugins() / "registry.json.bak", good);
  auto s = PluginStore::open(d.path());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->get("keep-me"));
  EXPECT_FALSE(fs::exists(d.registry()));  // until the next save
  auto copies = corrupt_copies(d.plugins());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), "{\"safe_mode_active\": tru");
  EXPECT_TRUE(copies[0].filename().string().starts_with("registry.json.corrupt-"));
  // The suffix is 14 characters, the length of a stamp such as 20200101000000.
  EXPECT_EQ(copies[0].filename().string().size(), std::string("registry.json.corrupt-").size() + 14);
  ASSERT_TRUE(s->save());  // no live file to copy: the restored backup stays as it was
  EXPECT_EQ(read_file(d.plugins() / "registry.json.bak"), good);
  EXPECT_TRUE(PluginStore::open(d.path())->get("keep-me"));
}

TEST(StoreFile, CorruptFileWithCorruptBackupOpensEmptyAndKeepsBoth) {
  TempDir d;
  write_file(d.registry(), "not json");
  write_file(d.plugins() / "registry.json.bak", "{\"also\": broken");
  auto s = PluginStore::open(d.path());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->data.plugins.empty());
  EXPECT_EQ(corrupt_copies(d.plugins()).size(), 1u);
  // The corrupt live file was moved aside, so this save has nothing to copy and the broken backup
  // survives it. Only the next save finds a live file and replaces the backup.
  ASSERT_TRUE(s->save());
  EXPECT_EQ(read_file(d.plugins() / "registry.json.bak"), "{\"also\": broken");
  ASSERT_TRUE(s->save());
  // The backup holds the first saved document and the live file the second; they match because the
  // data did not change in between.
  EXPECT_EQ(read_file(d.plugins() / "registry.json.bak"), read_file(d.registry()));
}

TEST(StoreFile, InvalidUtf8IsTreatedAsCorruptNotAsEmpty) {
  TempDir d;
  const std::string good = saved_document("precious");
  std::string bad = good;
  // Neither byte can occur in UTF-8. They go inside a quoted string, so the JSON structure stays
  // intact and only the encoding is wrong.
  bad.insert(bad.find("precious"), "\xff\xfe");
  write_file(d.registry(), bad);
  write_file(d.plugins() / "registry.json.bak", good);
  auto s = PluginStore::open(d.path());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->get("precious"));  // from the backup, not an empty store
  auto copies = corrupt_copies(d.plugins());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), bad);  // the original bytes are kept aside
  ASSERT_TRUE(s->save());
  EXPECT_TRUE(PluginStore::open(d.path())->get("precious"));
}

TEST(StoreFile, AFileThatCannotBeReadIsNeverOverwritten) {
  TempDir d;
  // A directory in the file's place fails to read even for root, whom permission bits would not
  // stop.
  fs::create_directories(d.registry());  // exists, but reading it fails
  write_file(d.registry() / "inside", "x");
  auto s = PluginStore::open(d.path());
  ASSERT_TRUE(s);
  // Open still succeeds, but the store refuses saves, since a save would replace content it never
  // saw.
  EXPECT_TRUE(s->save_refusal());
  auto saved = s->save();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to save registry: registry.json could not be read")) << saved.error();
  EXPECT_TRUE(fs::is_directory(d.registry()));
  EXPECT_EQ(read_file(d.registry() / "inside"), "x");
  EXPECT_TRUE(corrupt_copies(d.plugins()).empty());
}

TEST(StoreFile, PrunesToTheThreeNewestCorruptCopies) {
  TempDir d;
  fs::create_directories(d.plugins());
  const auto now = fs::file_time_type::clock::now();
  const char* old_names[] = {"registry.json.corrupt-20200101000000", "registry.json.corrupt-20200102000000",
                             "registry.json.corrupt-20200103000000", "other.json.corrupt-x"};
  // Ages run from 10 hours for the first name down to 7 for "other.json.corrupt-x". By name that
  // one would sort first, so its survival shows that the time decides. The time is set after the
  // write, which would otherwise reset it.
  for (int i = 0; i < 4; ++i) {
    write_file(d.plugins() / old_names[i], "old");
    fs::last_write_time(d.plugins() / old_names[i], now - std::chrono::hours(10 - i));
  }
  // Moving this file aside makes a fifth copy; the three kept are it and those aged 7 and 8 hours.
  write_file(d.registry(), "{");
  ASSERT_TRUE(PluginStore::open(d.path()));
  auto copies = corrupt_copies(d.plugins());
  ASSERT_EQ(copies.size(), 3u);
  // The newest two old ones (by modification time) and the new one remain.
  EXPECT_TRUE(fs::exists(d.plugins() / "other.json.corrupt-x"));
  EXPECT_TRUE(fs::exists(d.plugins() / "registry.json.corrupt-20200103000000"));
  EXPECT_FALSE(fs::exists(d.plugins() / "registry.json.corrupt-20200101000000"));
  EXPECT_FALSE(fs::exists(d.plugins() / "registry.json.corrupt-20200102000000"));
}

TEST(StoreFile, TwoMoveAsidesInOneSecondShareOneName) {
  TempDir d;
  // Start just after a second boundary so both happen within one second.
  using namespace std::chrono;
  // Milliseconds into the current second. The loop ends on a value from 20 to 100, which leaves
  // about 900 ms for both opens. The names resolve to one second, so crossing a boundary would
  // give two copies.
  auto frac = [] { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() % 1000; };
  while (frac() < 20 || frac() > 100) std::this_thread::sleep_for(milliseconds(2));
  write_file(d.registry(), "first");
  ASSERT_TRUE(PluginStore::open(d.path()));
  write_file(d.registry(), "second");
  ASSERT_TRUE(PluginStore::open(d.path()));
  auto copies = corrupt_copies(d.plugins());
  ASSERT_EQ(copies.size(), 1u);
  // The second move replaced the first copy under the shared name, so the text "first" is gone.
  EXPECT_EQ(read_file(copies[0]), "second");
}

// Saves of both rules in a row: each leaves the live file holding exactly its
// own document and no temp file. A flushed save backs up the live file, and
// so does the first unflushed one after it (the live file is then a flushed
// state); later unflushed saves leave that backup alone.
TEST(StoreFile, EachSaveReplacesTheLiveFileAndTheBackupKeepsAFlushedState) {
  TempDir d;
  auto s = PluginStore::open(d.path());
  // The default save counts as flushed, which is why the first step expects a fresh backup.
  ASSERT_TRUE(s->save());
  struct Step {
    const char* name;
    SaveFlush flush;
    bool backup_is_previous_live;  // else the backup is unchanged
  };
  // Call the setup document L0 and the step results L1 to L5. Step 1 backs up L0, steps 2 and 3
  // leave L0 in place, step 4 backs up L3 and step 5 backs up L4.
  const Step steps[] = {
      {"first unflushed save after a flushed one", SaveFlush::journal, true},
      {"second unflushed save", SaveFlush::journal, false},
      {"third unflushed save", SaveFlush::journal, false},
      {"flushed save", SaveFlush::full, true},
      {"unflushed save after the flushed one", SaveFlush::journal, true},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string live_before = read_file(d.registry());
    // Before the first step there is no backup yet, as the setup save found no live file.
    const std::string backup_before = fs::exists(d.plugins() / "registry.json.bak")
                                          ? read_file(d.plugins() / "registry.json.bak")
                                          : std::string();
    const std::string id = "p" + std::to_string(++n);
    // A new plugin in each step makes every document different, so the backup's text tells exactly
    // which save it came from.
    s->data.plugins[id] = store_test::make_plugin(id, d.plugins() / id);
    ASSERT_TRUE(s->save(step.flush));
    EXPECT_FALSE(fs::exists(d.plugins() / "registry.json.tmp"));
    auto reopened = PluginStore::open(d.path());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->data, s->data);
    EXPECT_EQ(read_file(d.plugins() / "registry.json.bak"), step.backup_is_previous_live ? live_before : backup_before);
  }
}

TEST(StoreFile, SaveFailuresLeaveTheLiveFileAlone) {
  TempDir d;
  auto s = PluginStore::open(d.path());
  ASSERT_TRUE(s->save());
  const std::string live = read_file(d.registry());

  // A directory under the temp file's name makes creating that file fail.
  fs::create_directories(d.plugins() / "registry.json.tmp");
  s->data.safe_mode_active = true;
  auto r = s->save();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create temp registry file: ")) << r.error();
  EXPECT_EQ(read_file(d.registry()), live);
  fs::remove_all(d.plugins() / "registry.json.tmp");

  // A Linux path may hold bytes that are not UTF-8, but the JSON text may not.
  s->data.plugins["p"] = store_test::make_plugin("p", "/x/\xff");
  auto ser = s->save();
  ASSERT_FALSE(ser);
  EXPECT_EQ(ser.error(), "Failed to serialize registry: path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(d.registry()), live);
}

TEST(StoreFile, PluginsDirectoryThatCannotBeCreated) {
  TempDir d;
  // With a regular file as the data directory, "plugins" cannot be created below it. Here open
  // itself fails, unlike with an unreadable registry.
  write_file(d.path() / "file", "x");
  auto s = PluginStore::open(d.path() / "file");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("Failed to create plugins directory: ")) << s.error();
}
