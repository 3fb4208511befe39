// The `vorn` program itself under a display, started on data directories
// where an update of "versioned" from 1.0.0 to 2.0.0 was killed, one for
// each phase its journal record can be left at: each program reaches
// "plugin-system-ready" with the store and the disk on one version, and its
// updates panel lists the record the start reconciled, with its outcome and
// recovery hint. The five programs run side by side; the test only reads
// their pages.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vorn/json/codec.hpp>

#include "install/installed_payload.hpp"
#include "install/update/recover.hpp"
#include "tests/boot/boot_support.hpp"
#include "tests/boot/page_driver.hpp"
#include "tests/boot/program_support.hpp"
#include "tests/boot/servers_panel.hpp"

namespace vorn::boot_test {
namespace {

using namespace std::chrono_literals;

// The updates panel's columns.
enum JournalColumn { kTx, kPlugin, kFrom, kTo, kPhase, kOutcome, kRecovery, kJournalError };

struct KilledUpdate {
  int before_row;  // the journal write the run never made
  std::string phase, outcome, recovery;
};

// One killed run's data directory and the program started on it, which
// goes with it when the test stops early.
struct KilledRun {
  KilledUpdate kill;
  BootDir dir{"data/vorn.app"};
  Program program;
  KilledRun() = default;
  KilledRun(const KilledRun&) = delete;
  KilledRun& operator=(const KilledRun&) = delete;
  ~KilledRun() {
    if (program.pid <= 0) return;
    ::kill(program.pid, SIGKILL);
    ::waitpid(program.pid, nullptr, 0);
  }
};

TEST(UpdateProgram, StartAfterAKilledUpdateListsTheReconciledRecord) {
  // A record left before the new payload was registered goes back to a
  // retry; one left after it is reverted and waits for a restart.
  const std::vector<KilledUpdate> kills = {{2, "started", "failed", "retry"},
                                           {3, "quiesced", "failed", "retry"},
                                           {4, "promoted", "reverted", "restart"},
                                           {5, "activated", "reverted", "restart"},
                                           {6, "surfaced", "reverted", "restart"}};
  std::vector<std::unique_ptr<KilledRun>> runs;
  for (const KilledUpdate& kill : kills) {
    SCOPED_TRACE("killed before journal row " + std::to_string(kill.before_row));
    auto run = std::make_unique<KilledRun>();
    run->kill = kill;
    const BootDir& dir = run->dir;
    BootRun installed = dir.run({"--run-update=" + versioned_package(dir.root(), 1).string()});
    ASSERT_TRUE(installed.exited_ok()) << installed.err;
    ASSERT_EQ(installed.result["update"], "versioned");
    BootRun killed = dir.run({"--run-update=" + versioned_package(dir.root(), 2).string()},
                             {fmt::format("VORN_UPDATE_KILL=row:{}", kill.before_row)});
    ASSERT_EQ(killed.killed_by(), SIGKILL) << killed.out << killed.err;
    runs.push_back(std::move(run));
  }
  for (auto& run : runs) run->program = start_vorn(run->dir.root(), {}, "update");

  for (auto& run : runs) {
    const KilledUpdate& kill = run->kill;
    const Program& program = run->program;
    SCOPED_TRACE("killed at phase " + kill.phase);
    ASSERT_TRUE(wait_for_text(program, program.out, kReadyLine)) << slurp_file(program.out);

    // The store and the disk agree on the old version, and nothing of the
    // swap is left beside the plugin.
    const plugins::PluginStoreData store = run->dir.store();
    const auto record = std::find_if(store.update_journal.begin(), store.update_journal.end(),
                                     [](const plugins::UpdateRecord& r) { return r.to_version == "2.0.0"; });
    ASSERT_NE(record, store.update_journal.end());
    EXPECT_EQ(json::enum_text(record->phase), kill.phase);
    ASSERT_TRUE(record->outcome && record->recovery) << record->tx_id;
    EXPECT_EQ(json::enum_text(*record->outcome), kill.outcome);
    EXPECT_EQ(json::enum_text(*record->recovery), kill.recovery);
    const auto entry = store.plugins.find("versioned");
    ASSERT_NE(entry, store.plugins.end());
    const fs::path live = run->dir.plugins() / "versioned";
    const auto stamp = plugins::read_installed_stamp(live);
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(stamp->version, "1.0.0");
    EXPECT_TRUE(plugins::update::versions_equal(entry->second.version, stamp->version)) << entry->second.version;
    EXPECT_FALSE(fs::exists(run->dir.plugins() / "versioned.next"));
    EXPECT_FALSE(fs::exists(run->dir.plugins() / "versioned.prev"));

    // The page lists the record as the store holds it.
    PageDriver page(program.pid);
    ASSERT_TRUE(page.wait_for_page()) << slurp_file(program.out);
    std::vector<std::string> row;
    const bool listed = within(30s, [&] {
      for (auto& r : page.table_rows()) {
        if (r.size() > kJournalError && r[kTx] == record->tx_id) {
          row = r;
          return true;
        }
      }
      return false;
    });
    ASSERT_TRUE(listed) << "no journal row " << record->tx_id << "\n" << slurp_file(program.out);
    EXPECT_EQ(row[kPlugin], "versioned");
    EXPECT_EQ(row[kFrom], "1.0.0");
    EXPECT_EQ(row[kTo], "2.0.0");
    EXPECT_EQ(row[kPhase], kill.phase);
    EXPECT_EQ(row[kOutcome], kill.outcome);
    EXPECT_EQ(row[kRecovery], kill.recovery);
  }

  for (auto& run : runs) {
    ProgramWindow window(run->program.pid);
    ASSERT_TRUE(window.found());
    window.request_close();
  }
  for (auto& run : runs) {
    const auto status = wait_for_end(run->program, 30s);
    run->program.pid = 0;  // ended and reaped
    ASSERT_TRUE(status.has_value()) << "still running after the quit\n" << slurp_file(run->program.out);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << slurp_file(run->program.out);
  }
}

}  // namespace
}  // namespace vorn::boot_test
