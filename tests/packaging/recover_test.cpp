// Start-up recovery of unfinished update transactions: for each phase a
// crash can leave and each state of the disk, what the plugin directory,
// its store entry and the journal record become.

#include <gtest/gtest.h>

#include <functional>

#include <vorn/json/codec.hpp>

#include "install/installed_payload.hpp"
#include "plugin_store/manifest.hpp"
#include "install/packaging.hpp"
#include "plugin_store/plugin_store.hpp"
#include "install/update/recover.hpp"
#include "temp_dir.hpp"
#include "zip_fixture.hpp"

namespace vorn::packaging_test {
namespace {

using plugins::UpdateOutcome;
using plugins::UpdatePhase;
using plugins::UpdateRecord;
using plugins::UpdateRecovery;

// Writes the least that counts as a payload here. The version goes into both the manifest and the
// library's text, so a test can tell which payload it sees from either file.
void payload_at(const fs::path& dir, const std::string& version) {
  write_file(dir / "manifest.json", R"({"id":"demo","name":"Demo","version":")" + version +
                                        R"(","platform":"linux-x64","plugin_api_version":6,)"
                                        R"("binary":{"name":"plugin.so"}})");
  write_file(dir / "plugin.so", "code of " + version);
}

class RecoverTest : public ::testing::Test {
 public:
  // Public because the `arrange` functions reach these members through a `RecoverTest&`, which
  // protected access would not allow from the class TEST_F derives.
  fs::path plugins() const { return tmp_.path() / "plugins"; }
  fs::path d() const { return plugins() / "demo"; }
  // Reads the store from the temporary folder on each call, so a second store opened after
  // recovery shows what was written to disk and not just what the first one holds in memory.
  plugins::PluginStore open_store() {
    auto s = plugins::PluginStore::open(tmp_.path());
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }
  static void register_demo(plugins::PluginStore& store, const std::string& version, const fs::path& dir) {
    plugins::PluginRegistration r;
    r.id = "demo";
    r.name = "Demo";
    r.version = version;
    r.directory = dir;
    r.platform = "linux";
    r.arch = "x64";
    ASSERT_TRUE(store.register_plugin(r));
  }
  // Builds the record of an update that stopped in `phase`; outcome and recovery are left for the
  // recovery to fill in. A `from` of nullopt stands for a first install. The id and the phase both
  // go into `tx_id`, so the two records of one test stay apart, as in "demo-2.0.0-" and
  // "../outside-2.0.0-" plus the phase number.
  static UpdateRecord record(UpdatePhase phase, std::optional<std::string> from, std::string id = "demo") {
    UpdateRecord r;
    r.tx_id = fmt::format("{}-2.0.0-{}", id, static_cast<int>(phase));
    // Moved only now, since the line for `tx_id` still reads `id`.
    r.plugin_id = std::move(id);
    r.from_version = std::move(from);
    r.to_version = "2.0.0";
    r.phase = phase;
    return r;
  }
  std::string disk_version() const {
    auto stamp = plugins::read_installed_stamp(d());
    return stamp ? stamp->version : "none";
  }

  test_support::TempDir tmp_{"vorn-recover-test"};
};

// Joins both fields into one text such as "reverted/restart". A record that recovery passed over
// would read "-/-", so it cannot match an expected value.
std::string outcome_of(const UpdateRecord& r) {
  return fmt::format("{}/{}", r.outcome ? json::enum_text(*r.outcome) : "-",
                     r.recovery ? json::enum_text(*r.recovery) : "-");
}

constexpr std::string_view kRecovered = "unterminated update recovered at boot";
constexpr std::string_view kFirstDropped =
    "unterminated first install recovered at boot (no previous payload; discarded)";

// Each case sets up disk and store, adds one record in the given phase, runs the recovery and then
// judges only what a newly opened store and the disk show.
TEST_F(RecoverTest, EachPhaseAndDiskStateEndsOnOneVersion) {
  struct Case {
    const char* what;
    UpdatePhase phase;
    std::optional<std::string> from;
    std::function<void(RecoverTest&, plugins::PluginStore&)> arrange;
    std::string outcome;
    std::string error;
    std::string disk;                   // version in D after recovery, "none" without D
    std::optional<std::string> stored;  // the store entry's version, none without an entry
    // Whether `.previous` is still there afterwards. Going back to the old payload uses it up, so
    // only the committed case expects it.
    bool previous_after = false;
  };
  const std::vector<Case> cases = {
      {"started, nothing changed", UpdatePhase::started, "1.0.0",
       [](RecoverTest& t, plugins::PluginStore& s) {
         payload_at(t.d(), "1.0.0");
         register_demo(s, "1.0.0", t.d());
       },
       "failed/retry", std::string(kRecovered), "1.0.0", "1.0.0"},
      // Killed after the live payload was archived: the repair publishes the
      // new payload, and recovery takes it off again, since the store was
      // never told about it.
      {"quiesced, swap completed by the repair", UpdatePhase::quiesced, "1.0.0",
       [](RecoverTest& t, plugins::PluginStore& s) {
         // There is no live directory here, only the two halves of the swap, while the store still
         // says 1.0.0.
         payload_at(t.plugins() / "demo.prev", "1.0.0");
         payload_at(t.plugins() / "demo.next", "2.0.0");
         register_demo(s, "1.0.0", t.d());
       },
       "failed/retry", std::string(kRecovered), "1.0.0", "1.0.0"},
      {"quiesced, first install published", UpdatePhase::quiesced, std::nullopt,
       [](RecoverTest& t, plugins::PluginStore& s) {
         payload_at(t.d(), "2.0.0");
         // What the disk scan before recovery makes of it.
         ASSERT_TRUE(s.register_from_disk());
       },
       "failed/retry", std::string(kFirstDropped), "none", std::nullopt},
      {"promoted, disk already on the old version", UpdatePhase::promoted, "v1.0.0",
       [](RecoverTest& t, plugins::PluginStore& s) {
         // The disk says "1.0.0" and the record "v1.0.0", which count as equal, so no files need
         // to move. The store entry is set back from 2.0.0 and takes the record's spelling, hence
         // the expected "v1.0.0".
         payload_at(t.d(), "1.0.0");
         register_demo(s, "2.0.0", t.d());
       },
       "reverted/restart", std::string(kRecovered), "1.0.0", "v1.0.0"},
      {"activated, new version with a previous payload", UpdatePhase::activated, "1.0.0",
       [](RecoverTest& t, plugins::PluginStore& s) {
         // Disk and store agree on 2.0.0, but the update was not committed, so the nested 1.0.0
         // becomes the live payload again and the entry follows it.
         payload_at(t.d(), "2.0.0");
         payload_at(t.d() / ".previous", "1.0.0");
         register_demo(s, "2.0.0", t.d());
       },
       "reverted/restart", std::string(kRecovered), "1.0.0", "1.0.0"},
      {"activated, new version without a previous payload", UpdatePhase::activated, "1.0.0",
       [](RecoverTest& t, plugins::PluginStore& s) {
         // With nothing to go back to, the new version stays in place and the outcome is "failed"
         // instead of "reverted".
         payload_at(t.d(), "2.0.0");
         register_demo(s, "2.0.0", t.d());
       },
       "failed/restart", "unterminated update recovered at boot (no previous payload)", "2.0.0", "2.0.0"},
      {"surfaced first install", UpdatePhase::surfaced, std::nullopt,
       [](RecoverTest& t, plugins::PluginStore& s) {
         // No older version in the record and no `.previous` on disk: the payload is discarded
         // together with its store entry, and the extra `demo.next` has to go too.
         payload_at(t.d(), "2.0.0");
         payload_at(t.plugins() / "demo.next", "2.0.0");
         register_demo(s, "2.0.0", t.d());
       },
       "failed/retry", std::string(kFirstDropped), "none", std::nullopt},
      {"promoted without fromVersion, previous payload kept", UpdatePhase::promoted, std::nullopt,
       [](RecoverTest& t, plugins::PluginStore& s) {
         // The kept payload shows that this was no first install, so it is restored and not
         // discarded. The record names no older version, and the entry is expected to keep 2.0.0
         // while the disk returns to 1.0.0.
         payload_at(t.d(), "2.0.0");
         payload_at(t.d() / ".previous", "1.0.0");
         register_demo(s, "2.0.0", t.d());
       },
       "reverted/restart", std::string(kRecovered), "1.0.0", "2.0.0"},
      {"committed", UpdatePhase::committed, "1.0.0",
       [](RecoverTest& t, plugins::PluginStore& s) {
         // A committed update is not taken back: the new payload, its entry and `.previous` all
         // stay, and only the record is closed.
         payload_at(t.d(), "2.0.0");
         payload_at(t.d() / ".previous", "1.0.0");
         register_demo(s, "2.0.0", t.d());
       },
       "failed/retry", std::string(kRecovered), "2.0.0", "2.0.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the store's own data along with the plugins folder, so it has to come before
    // `open_store`; otherwise a case would start with the entry and the journal of the one before.
    fs::remove_all(tmp_.path());
    fs::create_directories(plugins());
    plugins::PluginStore store = open_store();
    c.arrange(*this, store);
    ASSERT_TRUE(store.upsert_update_record(record(c.phase, c.from)));
    plugins::update::recover_unterminated_updates(store);

    // What the next start reads back.
    plugins::PluginStore reread = open_store();
    // Recovery closes the record it found and must not add a second one.
    ASSERT_EQ(reread.data.update_journal.size(), 1u);
    const UpdateRecord& r = reread.data.update_journal[0];
    EXPECT_EQ(outcome_of(r), c.outcome);
    EXPECT_EQ(r.error, std::optional<std::string>(c.error));
    // The phase is left as it was, so the journal still tells how far the update had got.
    EXPECT_EQ(r.phase, c.phase);
    EXPECT_EQ(disk_version(), c.disk);
    const auto* entry = reread.get("demo");
    EXPECT_EQ(entry ? std::optional<std::string>(entry->version) : std::nullopt, c.stored);
    if (entry) {
      // The entry's path to a previous payload must exist exactly when the payload does, whichever
      // way the case ended.
      EXPECT_EQ(entry->paths.previous.has_value(), plugins::has_previous_payload(d()));
    }
    EXPECT_EQ(plugins::has_previous_payload(d()), c.previous_after);
    EXPECT_FALSE(fs::exists(plugins() / "demo.next"));
    EXPECT_FALSE(fs::exists(plugins() / "demo.prev"));
  }
}

// Neither a record's plugin id nor a stored path may lead a removal out of
// the plugins folder.
TEST_F(RecoverTest, PathsOutsideThePluginsFolderAreNotTouched) {
  const fs::path outside = tmp_.path() / "outside";
  payload_at(outside, "2.0.0");
  payload_at(outside / ".previous", "1.0.0");
  fs::create_directories(plugins());
  plugins::PluginStore store = open_store();
  // The id is a valid one, but the stored directory lies beside the plugins folder. The second
  // record below takes the other way out: its id, joined to the plugins folder, would lead to the
  // same place.
  register_demo(store, "2.0.0", outside);
  // On an accepted path this record would have the payload discarded, and the promoted one below
  // would have `.previous` put back, as the table above shows. Both would change `outside`.
  ASSERT_TRUE(store.upsert_update_record(record(UpdatePhase::surfaced, std::nullopt)));
  ASSERT_TRUE(store.upsert_update_record(record(UpdatePhase::promoted, "1.0.0", "../outside")));
  plugins::update::recover_unterminated_updates(store);

  const auto& journal = store.data.update_journal;
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(outcome_of(journal[0]), "failed/retry");
  EXPECT_EQ(journal[0].error, "unterminated update of 'demo' left untouched: " + outside.string() +
                                  " is not a plugin directory in " + plugins().string());
  EXPECT_EQ(outcome_of(journal[1]), "failed/retry");
  EXPECT_EQ(journal[1].error, std::optional<std::string>("unterminated update of '../outside' left untouched: "
                                                         "Invalid plugin id: '../outside'"));
  // Still 2.0.0 with its `.previous`, so neither the discard nor the way back was carried out.
  EXPECT_EQ(read_file(outside / "plugin.so"), "code of 2.0.0");
  EXPECT_TRUE(plugins::has_previous_payload(outside));
  // The entry survives as well, although a discarded first install normally loses it.
  ASSERT_NE(store.get("demo"), nullptr);
}

// The disk scan before recovery leaves the halves of an interrupted swap
// and a payload set aside alone: registering "demo.next" as the plugin
// would reset its entry.
TEST_F(RecoverTest, DiskScanSkipsSwapSiblings) {
  fs::create_directories(plugins());
  // All three manifests carry the id "demo", so only the directory names tell these apart from the
  // plugin. The live directory itself is not created, which leaves the scan nothing else to find.
  payload_at(plugins() / "demo.next", "2.0.0");
  payload_at(plugins() / "demo.prev", "1.0.0");
  payload_at(plugins() / "demo.drop", "0.9.0");
  plugins::PluginStore store = open_store();
  register_demo(store, "1.0.0", d());
  // The recorded failure serves as a marker: it would be lost if the scan registered the plugin
  // afresh.
  ASSERT_TRUE(store.record_load_failure("demo", "crashed"));
  auto found = store.register_from_disk();
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(store.get("demo")->paths.active, d());
  EXPECT_EQ(store.get("demo")->health.last_error, std::optional<std::string>("crashed"));
}

// A run of leading v's in either case is dropped, so "Vv1.2" and "v1.2" both come down to "1.2".
// The rest must match as text: "1.2" is not filled up to "1.2.0", and a v further on counts.
TEST(VersionsEqual, LeadingVsOnly) {
  using plugins::update::versions_equal;
  EXPECT_TRUE(versions_equal("v1.2.3", "1.2.3"));
  EXPECT_TRUE(versions_equal("Vv1.2", "v1.2"));
  EXPECT_FALSE(versions_equal("1.2", "1.2.0"));
  EXPECT_FALSE(versions_equal("1.2.3-v", "1.2.3"));
}

}  // namespace
}  // namespace vorn::packaging_test
