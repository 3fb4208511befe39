// Registering plugin directories found on disk, and API version backfill.

#include <gtest/gtest.h>

#include "plugin_store/plugin_store.hpp"
#include "plugin_store/register_from_disk_command.hpp"
#include "test_support.hpp"

using namespace vorn::plugins;
namespace json = vorn::json;
using store_test::TempDir;
using store_test::write_file;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary directory and a store opened on it, lays out plugin directories
// under dir.plugins(), runs a scan or backfill, then checks the returned ids, the records in
// memory and whether the registry file was written. The store is declared after the directory, so
// it is destroyed first.
class Discovery : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so no test dereferences an empty
  // optional.
  void SetUp() override {
    auto s = PluginStore::open(dir.path());
    ASSERT_TRUE(s);
    store.emplace(std::move(*s));
  }
  // An empty manifest text means no manifest.json is written, which is how tests set up a plugin
  // known only by its directory name.
  fs::path plugin_dir(const std::string& name, const std::string& manifest = "") {
    const fs::path d = dir.plugins() / name;
    write_file(d / "plugin.so", "ELF");
    if (!manifest.empty()) write_file(d / "manifest.json", manifest);
    return d;
  }
  // The extra text is spliced in raw after the binary object, so it must begin with a comma, as in
  // ,"plugin_api_version":6. Nothing is escaped, so ids and versions must not contain quotes or
  // backslashes.
  static std::string manifest(const std::string& id, const std::string& version, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","name":"Named )" + id + R"(","version":")" + version +
           R"(","platform":"windows-arm64","binary":{"name":"plugin.so"})" + extra + "}";
  }
  TempDir dir;
  std::optional<PluginStore> store;
};

}  // namespace

TEST_F(Discovery, DevDefaultsManifestIdsAndSkippedEntries) {
  plugin_dir("my-plugin");
  const fs::path other = plugin_dir("folder-name", manifest("manifest-id", "1.2.3", R"(,"plugin_api_version":6)"));
  fs::create_directories(dir.plugins() / "no-library");
  plugin_dir(".cache");
  write_file(dir.plugins() / "loose-file", "x");
  plugin_dir("Bad_Id");  // a directory name that is no valid id
  auto ids = store->register_from_disk();
  ASSERT_TRUE(ids) << ids.error();
  // Sorting keeps the comparison independent of the order in which the scan meets the directories.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"manifest-id", "my-plugin"}));

  const auto* dev = store->get("my-plugin");
  ASSERT_TRUE(dev);
  // Without a manifest the id is the directory name, and the display name is derived from it:
  // my-plugin becomes "my plugin".
  EXPECT_EQ(dev->name, "my plugin");
  EXPECT_EQ(dev->version, "dev");
  EXPECT_EQ(dev->source, PluginSource::dev);
  EXPECT_EQ(dev->activation, PluginActivation::active);
  EXPECT_TRUE(dev->enabled);
  EXPECT_FALSE(dev->plugin_api_version);
  EXPECT_EQ(dev->paths.active, dir.plugins() / "my-plugin");

  const auto* named = store->get("manifest-id");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->paths.active, other);
  EXPECT_EQ(named->platform, "linux");  // the host's, whatever the manifest says
  EXPECT_EQ(named->arch, "x64");
  EXPECT_EQ(named->plugin_api_version, 6u);
  EXPECT_EQ(named->version, "1.2.3");

  // Nothing changed on disk: nothing registered, nothing written.
  fs::remove(dir.registry());
  // Both records are still in memory, so both places are known. Any save would recreate the file
  // just removed, so its absence shows that a scan with no news does not write.
  auto again = store->register_from_disk();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_FALSE(fs::exists(dir.registry()));
}

TEST_F(Discovery, KnownPlaceIsNotUpdatedAndMovedPluginKeepsEnabledAndPermissions) {
  const fs::path d = plugin_dir("p", manifest("p", "2.0"));
  // Appending "" gives the stored path a trailing slash, which makes it unequal to the scanned
  // path under fs::path comparison. The scan must still see one place, or it would register p
  // again and replace version 1.0 with 2.0.
  auto& stored = store->data.plugins["p"] = store_test::make_plugin("p", dir.plugins() / "p" / "");
  stored.version = "1.0";
  auto ids = store->register_from_disk();
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  EXPECT_EQ(store->get("p")->version, "1.0");

  // The record now points away from where the scan finds p, so p is registered again at the found
  // place. The user's choices carry over, while health goes back to its default.
  auto& moved = store->data.plugins["p"];
  moved.paths.active = dir.path() / "old-place";
  moved.enabled = false;
  moved.granted_permissions = {"net"};
  moved.health.status = PluginHealthStatus::load_failed;
  ids = store->register_from_disk();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"p"});
  const auto* p = store->get("p");
  EXPECT_FALSE(p->enabled);
  EXPECT_EQ(p->granted_permissions, std::vector<std::string>{"net"});
  EXPECT_EQ(p->health, PluginHealth{});
  EXPECT_EQ(p->source, PluginSource::dev);
  EXPECT_EQ(p->paths.active, d);
}

// The id and both paths come from the link's name under the plugins directory, not from the
// checkout it resolves to.
TEST_F(Discovery, SymbolicLinkToADirectoryCountsAndPreviousIsNoted) {
  const fs::path real = dir.path() / "checkout";
  write_file(real / "plugin.so", "ELF");
  write_file(real / ".previous" / "plugin.so", "old");
  fs::create_directory_symlink(real, dir.plugins() / "linked-plugin");
  auto ids = store->register_from_disk();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"linked-plugin"});
  EXPECT_EQ(store->get("linked-plugin")->paths.active, dir.plugins() / "linked-plugin");
  EXPECT_EQ(store->get("linked-plugin")->paths.previous, dir.plugins() / "linked-plugin" / ".previous");
}

TEST_F(Discovery, DuplicateIdKeepsTheRecordedDirectoryAndItsHealth) {
  const fs::path a = plugin_dir("copy-a", manifest("same", "1"));
  const fs::path b = plugin_dir("copy-b", manifest("same", "1"));
  // Not yet recorded: exactly one of them is registered, once.
  auto ids = store->register_from_disk();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"same"});
  // Taken as a copy, because a later scan may change the record. Either directory is accepted,
  // since scan order decides the first winner.
  const fs::path kept = store->get("same")->paths.active;
  EXPECT_TRUE(kept == a || kept == b);

  // A quarantine set after that survives the next scan.
  ASSERT_TRUE(store->quarantine("same", QuarantineReason::runtime_panic, "boom"));
  // If the scan took the other copy for a move, it would register the id again and reset its
  // health, losing the quarantine.
  ids = store->register_from_disk();
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  EXPECT_EQ(store->get("same")->paths.active, kept);
  EXPECT_EQ(store->get("same")->health.status, PluginHealthStatus::quarantined);
}

// Three failures in turn: JSON cut off mid-object, well-formed JSON lacking a required field, and
// a plugins directory that does not exist. Each must come back as an error, not as an empty list.
TEST_F(Discovery, ABrokenManifestEndsTheScanWithTheReadersMessage) {
  plugin_dir("broken", "{\"id\": ");
  auto ids = store->register_from_disk();
  ASSERT_FALSE(ids);
  EXPECT_NE(ids.error().find("line 1 column"), std::string::npos) << ids.error();
  plugin_dir("broken", R"({"id":"broken","name":"b","version":"1","platform":"linux"})");
  ids = store->register_from_disk();
  ASSERT_FALSE(ids);
  EXPECT_TRUE(ids.error().starts_with("missing field `binary`")) << ids.error();
  fs::remove_all(dir.plugins());
  ids = store->register_from_disk();
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error(), std::error_code(ENOENT, std::generic_category()).message());
}

// Records p and r share a directory whose manifest says 6: p has no version and gets 6, r keeps
// its 5. q has no manifest to read, so it stays unset without failing the call.
TEST_F(Discovery, BackfillFillsOnlyMissingVersionsAndSavesOnce) {
  const fs::path d = plugin_dir("p", manifest("p", "1", R"(,"plugin_api_version":6)"));
  store->data.plugins["p"] = store_test::make_plugin("p", d);
  store->data.plugins["q"] = store_test::make_plugin("q", dir.plugins() / "q");  // no manifest
  store->data.plugins["r"] = store_test::make_plugin("r", d);
  store->data.plugins["r"].plugin_api_version = 5;
  ASSERT_TRUE(store->backfill_api_versions());
  EXPECT_EQ(store->get("p")->plugin_api_version, 6u);
  EXPECT_FALSE(store->get("q")->plugin_api_version);
  EXPECT_EQ(store->get("r")->plugin_api_version, 5u);
  EXPECT_TRUE(fs::exists(dir.registry()));
  // q still lacks a version here, but nothing can be filled, so the second run must not save.
  fs::remove(dir.registry());
  ASSERT_TRUE(store->backfill_api_versions());
  EXPECT_FALSE(fs::exists(dir.registry()));
}

TEST_F(Discovery, CommandBodyAnswersIdsOrTheLockError) {
  plugin_dir("cmd-plugin");
  // The store is moved out of the fixture, so from here on only the shared handle may be used.
  auto shared = make_shared_store(std::move(*store));
  auto reply = register_plugins_from_disk(shared);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"(["cmd-plugin"])");
  // The exception leaves the block while the guard is alive, so the guard is destroyed during
  // unwinding; that marks the lock as poisoned for later callers.
  try {
    auto g = shared->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto poisoned = register_plugins_from_disk(shared);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(),
            R"({"code":"lock","message":"Failed to lock registry: poisoned lock: another task failed inside"})");
}
