// An update transaction killed at each journal row and at each step of its
// directory swap, then the next start in a fresh process: whatever phase
// the run reached, the start leaves the store and the disk on one version
// and the record with the outcome its phase calls for.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <vorn/json/codec.hpp>

#include "install/installed_payload.hpp"
#include "plugin_store/manifest.hpp"
#include "install/packaging.hpp"
#include "plugin_store/store_document.hpp"
#include "install/update/recover.hpp"
#include "tests/boot/boot_support.hpp"

namespace vorn::boot_test {
namespace {

// Puts `dir` back to the files of `snapshot`, taken from it earlier: the
// same path again, so the store's absolute paths still name its files.
void restore_snapshot(const fs::path& snapshot, const fs::path& dir) {
  fs::remove_all(dir);
  fs::copy(snapshot, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

std::set<std::string> lines_of(const fs::path& file) {
  std::set<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

std::string ending(const plugins::UpdateRecord& r) {
  return fmt::format("{}/{}", r.outcome ? vorn::json::enum_text(*r.outcome) : "-",
                     r.recovery ? vorn::json::enum_text(*r.recovery) : "-");
}

TEST(UpdateCrash, NextStartReconcilesEveryPhaseBoundary) {
  std::vector<std::string> kills;
  for (int row = 1; row <= 8; ++row) kills.push_back(fmt::format("row:{}", row));
  for (int point = 0; point < plugins::packaging::kSwapPointCount; ++point) kills.push_back(fmt::format("swap:{}", point));

  // phase reached → how the next start ended the record, per kind of run.
  std::map<std::string, std::set<std::string>> matrix;
  for (const bool update : {false, true}) {
    const std::string kind = update ? "update" : "first install";
    // Every run of a kind starts from the same files: the packages, and for
    // an update 1.0.0 installed by a first run.
    BootDir dir;
    TempDir snapshot;
    const fs::path v1 = versioned_package(dir.data(), 1);
    const fs::path v2 = versioned_package(dir.data(), 2);
    if (update) {
      BootRun first = dir.run({"--run-update=" + v1.string()});
      ASSERT_TRUE(first.exited_ok()) << first.err;
      ASSERT_EQ(first.result["update"], "versioned");
    }
    const fs::path start_files = snapshot.path() / "data";
    fs::copy(dir.data(), start_files, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::vector<std::string> run_args = {"--run-update=" + (update ? v2 : v1).string()};

    // The places an unkilled run passes; a kill anywhere else never stops it.
    const fs::path trace = snapshot.path() / "trace";
    BootRun whole = dir.run(run_args, {"VORN_UPDATE_TRACE=" + trace.string()});
    ASSERT_TRUE(whole.exited_ok()) << whole.err;
    const std::set<std::string> reached = lines_of(trace);
    const std::string publish = fmt::format("swap:{}", static_cast<int>(plugins::packaging::SwapPoint::published));
    ASSERT_TRUE(reached.contains("row:1") && reached.contains(publish)) << whole.err;

    for (const std::string& kill : kills) {
      SCOPED_TRACE(kind + " killed at " + kill);
      if (!reached.contains(kill)) continue;  // this run never gets there
      restore_snapshot(start_files, dir.data());
      BootRun killed = dir.run(run_args, {"VORN_UPDATE_KILL=" + kill});
      ASSERT_EQ(killed.killed_by(), SIGKILL) << killed.err;

      BootRun next = dir.run();
      ASSERT_TRUE(next.exited_ok()) << next.err;
      const plugins::PluginStoreData store = dir.store();
      const auto killed_record = std::find_if(store.update_journal.begin(), store.update_journal.end(),
                                              [&](const plugins::UpdateRecord& r) {
                                                return r.to_version == (update ? "2.0.0" : "1.0.0");
                                              });
      const std::string phase = killed_record == store.update_journal.end()
                                    ? "no row"
                                    : std::string(vorn::json::enum_text(killed_record->phase));
      const std::string end = killed_record == store.update_journal.end() ? "-" : ending(*killed_record);
      matrix[kind + " " + phase].insert(end);
      for (const auto& r : store.update_journal) EXPECT_TRUE(r.outcome.has_value()) << r.tx_id;

      // The store and the disk agree, and the start loaded what both say.
      const fs::path d = dir.plugins() / "versioned";
      const auto entry = store.plugins.find("versioned");
      const auto stamp = plugins::read_installed_stamp(d);
      if (entry == store.plugins.end()) {
        EXPECT_FALSE(fs::exists(d));
      } else {
        ASSERT_TRUE(stamp.has_value());
        EXPECT_TRUE(plugins::update::versions_equal(stamp->version, entry->second.version))
            << stamp->version << " on disk, " << entry->second.version << " stored";
        EXPECT_EQ(entry->second.paths.previous.has_value(), plugins::has_previous_payload(d));
        EXPECT_NE(next.result["loaded"].dump().find("versioned"), std::string::npos);
      }
      EXPECT_FALSE(fs::exists(dir.plugins() / "versioned.next"));
      EXPECT_FALSE(fs::exists(dir.plugins() / "versioned.prev"));
      EXPECT_FALSE(fs::exists(dir.plugins() / "versioned.drop"));
      EXPECT_FALSE(fs::exists(d / ".previous" / ".previous"));
    }
  }

  std::string table;
  for (const auto& [phase, endings] : matrix) {
    table += phase + ":";
    for (const auto& e : endings) table += " " + e;
    table += "\n";
  }
  std::printf("[ update crash matrix ]\n%s", table.c_str());
  // A row not written is nothing to reconcile; a run stopped before it
  // registered the new version goes back to the old one (or to no plugin);
  // one stopped after it reverts an update and drops a first install.
  const std::map<std::string, std::set<std::string>> want = {
      {"first install no row", {"-"}},
      {"first install started", {"failed/retry"}},
      {"first install quiesced", {"failed/retry"}},
      {"first install promoted", {"failed/retry"}},
      {"first install activated", {"failed/retry"}},
      {"first install surfaced", {"failed/retry"}},
      {"update no row", {"-"}},
      {"update started", {"failed/retry"}},
      {"update quiesced", {"failed/retry"}},
      {"update promoted", {"reverted/restart"}},
      {"update activated", {"reverted/restart"}},
      {"update surfaced", {"reverted/restart"}},
  };
  EXPECT_EQ(matrix, want);
}

// A user's rollback killed after each of its steps on disk, then the next
// start: whichever payload the repair leaves live, the store names its
// version and keeps a previous path only where a previous payload is left,
// the start loads the plugin, and the next update journals that version as
// the one it comes from.
TEST(UpdateCrash, ARollbackKilledAtEachStepIsSettledAtTheNextStart) {
  BootDir dir;
  TempDir snapshot;
  const fs::path v1 = versioned_package(dir.data(), 1);
  const fs::path v2 = versioned_package(dir.data(), 2);
  for (const fs::path& package : {v1, v2}) {
    BootRun installed = dir.run({"--run-update=" + package.string()});
    ASSERT_TRUE(installed.exited_ok()) << installed.err;
    ASSERT_EQ(installed.result["update"], "versioned");
  }
  const fs::path start_files = snapshot.path() / "data";
  fs::copy(dir.data(), start_files, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  const std::vector<std::string> rollback = {"--run-rollback=versioned"};
  const fs::path trace = snapshot.path() / "trace";
  BootRun whole = dir.run(rollback, {"VORN_UPDATE_TRACE=" + trace.string()});
  ASSERT_TRUE(whole.exited_ok()) << whole.err;
  ASSERT_EQ(whole.result["rollback"], "1.0.0") << whole.result.dump();
  const std::set<std::string> reached = lines_of(trace);

  std::map<std::string, std::string> live_after;  // kill point → version the start left live
  for (int point = static_cast<int>(plugins::packaging::SwapPoint::rollback_prev_cleared);
       point < plugins::packaging::kSwapPointCount; ++point) {
    const std::string kill = fmt::format("swap:{}", point);
    if (!reached.contains(kill)) continue;
    SCOPED_TRACE("rollback killed at " + kill);
    restore_snapshot(start_files, dir.data());
    BootRun killed = dir.run(rollback, {"VORN_UPDATE_KILL=" + kill});
    ASSERT_EQ(killed.killed_by(), SIGKILL) << killed.err;

    BootRun next = dir.run();
    ASSERT_TRUE(next.exited_ok()) << next.err;
    const fs::path d = dir.plugins() / "versioned";
    const auto stamp = plugins::read_installed_stamp(d);
    ASSERT_TRUE(stamp.has_value());
    const plugins::PluginStoreData store = dir.store();
    const auto entry = store.plugins.find("versioned");
    ASSERT_NE(entry, store.plugins.end());
    EXPECT_EQ(entry->second.version, stamp->version);
    EXPECT_EQ(entry->second.plugin_api_version, stamp->plugin_api_version);
    EXPECT_EQ(entry->second.paths.previous.has_value(), plugins::has_previous_payload(d));
    EXPECT_NE(next.result["loaded"].dump().find("versioned"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.plugins() / "versioned.prev"));
    live_after[kill] = stamp->version;

    BootRun update = dir.run({"--run-update=" + v2.string()});
    ASSERT_TRUE(update.exited_ok()) << update.err;
    const plugins::PluginStoreData updated = dir.store();
    ASSERT_FALSE(updated.update_journal.empty());
    const plugins::UpdateRecord& last = updated.update_journal.back();
    ASSERT_TRUE(last.from_version.has_value());
    EXPECT_EQ(*last.from_version, stamp->version);
  }
  // Killed before the live payload was archived, the rollback never
  // happened; from then on the repair finishes it.
  const auto at = [](plugins::packaging::SwapPoint p) { return fmt::format("swap:{}", static_cast<int>(p)); };
  EXPECT_EQ(live_after[at(plugins::packaging::SwapPoint::rollback_marked)], "2.0.0");
  EXPECT_EQ(live_after[at(plugins::packaging::SwapPoint::rollback_archived)], "1.0.0");
  EXPECT_EQ(live_after[at(plugins::packaging::SwapPoint::rollback_restored)], "1.0.0");
}

}  // namespace
}  // namespace vorn::boot_test
