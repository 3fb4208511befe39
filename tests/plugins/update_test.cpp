// The update transaction against real test plugins: each way a run can end,
// what it leaves in the journal, the events it sends, the code that runs
// afterwards, and how runs meet each other and the plugin lifecycle.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>
#include <vorn/json/codec.hpp>
#include <vorn/runtime/limits.hpp>
#include <vorn/runtime/runtime.hpp>

#include "plugin_host/commands/management.hpp"
#include "plugin_host/dispatcher.hpp"
#include "install/installed_payload.hpp"
#include "plugin_host/lifecycle/rollback.hpp"
#include "install/packaging.hpp"
#include "install/update/journal.hpp"
#include "install/update/journal_commands.hpp"
#include "install/update/recover.hpp"
#include "install/update/surface.hpp"
#include "install/update/transaction.hpp"
#include "tests/plugins/ops_fixture.hpp"

namespace vorn::plugins::update {
namespace {

namespace fs = std::filesystem;
using test::wait_for;

// How the test's interface answers "plugin:reloaded" of a transaction.
enum class Answer { none, ok, deferred, restart, refused_with_error, refused };

class UpdateTest : public test::PluginOpsFixture {
 protected:
  void SetUp() override {
    test::PluginOpsFixture::SetUp();
    broker = std::make_shared<SurfaceActivationBroker>();
    if (with_broker) app->manage(broker);
    if (listening) return;
    listening = true;
    app->listen("plugin:reloaded", [this](std::string_view text) {
      const auto payload = nlohmann::json::parse(text);
      if (payload["tx_id"].is_null()) return;
      std::lock_guard lock(answer_mutex);
      if (answer == Answer::none) return;
      SurfaceActivationReport report;
      report.tx_id = payload["tx_id"].get<std::string>();
      report.plugin_id = "someone-else";  // not compared
      report.ok = answer == Answer::ok || answer == Answer::restart;
      report.deferred = answer == Answer::deferred;
      report.restart_required = answer == Answer::restart;
      if (answer == Answer::refused_with_error) report.error = "surface exploded";
      // Delivered while the transaction is still activating: it must wait
      // in the channel.
      delivered.push_back(report_surface_activation(*app, report).has_value());
    });
  }
  void TearDown() override {
    packaging::set_swap_fault(std::nullopt);
    set_journal_hook(nullptr);
    test::PluginOpsFixture::TearDown();
  }

  // An unpacked package of "versioned" whose library is variant v<major>.
  std::shared_ptr<const packaging::ExtractedPackage> package(int major) {
    const fs::path dir = base.path() / fmt::format("pkg-{}-{}", major, ++packages);
    fs::create_directories(dir);
    const std::string manifest = fmt::format(
        R"({{"id":"versioned","name":"Versioned","version":"{}.0.0","platform":"linux-x64",)"
        R"("binary":{{"name":"plugin.so"}},"plugin_api_version":6}})",
        major);
    std::ofstream(dir / "manifest.json") << manifest;
    fs::copy_file(test::variant(fmt::format("versioned-v{}", major)), dir / "plugin.so");
    auto out = std::make_shared<packaging::ExtractedPackage>();
    out->manifest = *json::from_text<PluginManifest>(manifest);
    out->extract_dir = dir;
    out->binary_path = dir / "plugin.so";
    return out;
  }
  // v1 installed through a transaction and loaded.
  void install_v1() {
    answer = Answer::ok;
    ASSERT_TRUE(run(package(1)));
    app->clear_emitted();
    answer = Answer::none;
  }
  Result<std::string, std::string> run(std::shared_ptr<const packaging::ExtractedPackage> p) {
    return rt.run(run_update_transaction(base.path() / "plugins", std::move(p), store, reg, app,
                                         PluginSource::manual));
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& e : events("plugin:update_progress")) out.push_back(nlohmann::json::parse(e)["event"]);
    return out;
  }
  UpdateRecord last_row() {
    auto guard = store->lock();
    return (*guard)->data.update_journal.back();
  }
  // The "version" command of the loaded library, or "" when none answers.
  std::string running_version() {
    auto reply = invoke("versioned", "version");
    return reply ? (*reply)["version"].get<std::string>() : std::string();
  }
  std::string disk_version() {
    auto stamp = read_installed_stamp(plugin_dir("versioned"));
    return stamp ? stamp->version : std::string();
  }

  std::shared_ptr<SurfaceActivationBroker> broker;
  std::mutex answer_mutex;
  Answer answer = Answer::none;
  std::vector<bool> delivered;
  int packages = 0;
  bool with_broker = true;
  bool listening = false;
};

std::string phase_text(const UpdateRecord& r) { return std::string(json::enum_text(r.phase)); }
std::string outcome_text(const UpdateRecord& r) { return r.outcome ? std::string(json::enum_text(*r.outcome)) : "-"; }
std::string recovery_text(const UpdateRecord& r) {
  return r.recovery ? std::string(json::enum_text(*r.recovery)) : "-";
}

TEST_F(UpdateTest, FirstInstallIsAppliedWithoutFromVersion) {
  answer = Answer::ok;
  auto result = run(package(1));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "versioned");
  const UpdateRecord row = last_row();
  EXPECT_EQ(row.from_version, std::nullopt);
  EXPECT_EQ(row.tx_id.rfind("versioned-1.0.0-", 0), 0u) << row.tx_id;
  EXPECT_EQ(phase_text(row) + "/" + outcome_text(row) + "/" + recovery_text(row), "committed/applied/-");
  EXPECT_EQ(row.started_at, row.updated_at);
  EXPECT_EQ(labels(), (std::vector<std::string>{"started", "quiesced", "promoted", "activated", "surfaced", "applied"}));
  const auto progress = events("plugin:update_progress");
  EXPECT_EQ(progress.front(), R"({"txId":")" + row.tx_id +
                                  R"(","pluginId":"versioned","phase":"started","outcome":null,"recovery":null,)"
                                  R"("fromVersion":null,"toVersion":"1.0.0","event":"started","error":null})");
  EXPECT_EQ(events("plugin:state_changed").back(), R"({"event":"installed","plugin_id":"versioned"})");
  EXPECT_EQ(running_version(), "1.0.0");
  EXPECT_EQ(entry("versioned").version, "1.0.0");
  EXPECT_EQ(entry("versioned").activation, PluginActivation::active);
  EXPECT_EQ(delivered, std::vector<bool>{true});
  EXPECT_EQ(broker->pending_count(), 0u);
}

// Every way an update of a loaded v1 to v2 can end.
TEST_F(UpdateTest, RoutesOfAnUpdate) {
  struct Route {
    const char* what;
    std::function<void()> arrange;
    Answer answer;
    std::string final_row;  // phase/outcome/recovery
    std::optional<std::string> error;
    std::vector<std::string> labels;
    std::string result;     // the plugin id, or the error text
    std::string running;    // the version whose code answers afterwards
    std::string on_disk;
  };
  const std::vector<std::string> to_activated = {"started", "quiesced", "promoted", "activated"};
  auto plus = [](std::vector<std::string> v, std::initializer_list<std::string> more) {
    v.insert(v.end(), more);
    return v;
  };
  const std::string reverted_text = "Failed to activate plugin 'versioned' v2.0.0: {} (rolled back to v1.0.0)";
  const std::vector<Route> routes = {
      {"ok", {}, Answer::ok, "committed/applied/-", std::nullopt, plus(to_activated, {"surfaced", "applied"}),
       "versioned", "2.0.0", "2.0.0"},
      {"deferred", {}, Answer::deferred, "committed/applied/-", std::nullopt,
       plus(to_activated, {"surfaced", "applied"}), "versioned", "2.0.0", "2.0.0"},
      {"restart required", {}, Answer::restart, "activated/staged_for_restart/restart", std::nullopt,
       plus(to_activated, {"staged_for_restart"}), "versioned", "2.0.0", "2.0.0"},
      {"no broker", {}, Answer::none,
       "activated/staged_for_restart/restart", std::nullopt, plus(to_activated, {"staged_for_restart"}), "versioned",
       "2.0.0", "2.0.0"},
      {"refused with an error", {}, Answer::refused_with_error, "activated/reverted/retry", "surface exploded",
       plus(to_activated, {"reverted"}), fmt::format(fmt::runtime(reverted_text), "surface exploded"), "1.0.0",
       "1.0.0"},
      {"refused", {}, Answer::refused, "activated/reverted/retry", "TypeScript surface failed to activate",
       plus(to_activated, {"reverted"}),
       fmt::format(fmt::runtime(reverted_text), "TypeScript surface failed to activate"), "1.0.0", "1.0.0"},
      {"no answer in time", {}, Answer::none, "activated/reverted/retry",
       "surface activation acknowledgement timed out", plus(to_activated, {"reverted"}),
       fmt::format(fmt::runtime(reverted_text), "surface activation acknowledgement timed out"), "1.0.0", "1.0.0"},
      {"commit row not persisted",
       [] {
         set_journal_hook([](const UpdateRecord& r) -> std::optional<std::string> {
           if (r.outcome == UpdateOutcome::applied) return std::string("disk full");
           return std::nullopt;
         });
       },
       Answer::ok, "committed/reverted/retry", "failed to persist Applied journal: disk full",
       plus(to_activated, {"surfaced", "reverted"}),
       fmt::format(fmt::runtime(reverted_text), "failed to persist Applied journal: disk full"), "1.0.0", "1.0.0"},
      // The new code never runs when its swap fails half-way: the old
      // payload is back on disk and is what the remount loads.
      {"swap fails at publishing", [] { packaging::set_swap_fault(packaging::SwapPoint::published); },
       Answer::ok, "quiesced/reverted/retry", std::nullopt, {"started", "quiesced", "reverted"}, "", "1.0.0",
       "1.0.0"},
      {"swap fails at nesting", [] { packaging::set_swap_fault(packaging::SwapPoint::previous_nested); },
       Answer::ok, "quiesced/reverted/retry", std::nullopt, {"started", "quiesced", "reverted"}, "", "1.0.0",
       "1.0.0"},      // Last: a parked id stays parked for the registry's life.
      {"parked library",
       [this] {
         auto guard = rt.run(reg->lock());
         guard->mark_library_parked("versioned");
       },
       Answer::ok, "started/staged_for_restart/restart",
       "Plugin 'versioned' library is parked; restart required before update", {"started", "staged_for_restart"},
       "Plugin 'versioned' library is parked; restart required before update", "1.0.0", "1.0.0"},
  };
  rt::ScopedLimitOverride fast_wait(kSurfaceAckWait, std::chrono::milliseconds(300));
  for (const Route& route : routes) {
    SCOPED_TRACE(route.what);
    TearDown();
    fs::remove_all(base.path() / "plugins");
    with_broker = route.what != std::string("no broker");
    SetUp();
    install_v1();
    ASSERT_EQ(running_version(), "1.0.0");
    if (route.arrange) route.arrange();
    answer = route.answer;
    auto result = run(package(2));
    packaging::set_swap_fault(std::nullopt);
    set_journal_hook(nullptr);
    const UpdateRecord row = last_row();
    EXPECT_EQ(phase_text(row) + "/" + outcome_text(row) + "/" + recovery_text(row), route.final_row);
    if (route.error) {
      EXPECT_EQ(row.error, route.error);
    }
    EXPECT_EQ(row.from_version, std::optional<std::string>("1.0.0"));
    EXPECT_EQ(labels(), route.labels);
    if (route.result == "versioned") {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, "versioned");
    } else {
      ASSERT_FALSE(result);
      if (!route.result.empty()) {
        EXPECT_EQ(result.error(), route.result);
      }
      if (!route.error) {
        EXPECT_EQ(row.error, std::optional<std::string>(result.error()));
      }
    }
    if (route.what != std::string("parked library")) {
      EXPECT_EQ(running_version(), route.running);
    }
    EXPECT_EQ(disk_version(), route.on_disk);
    EXPECT_EQ(entry("versioned").version, route.on_disk);
    EXPECT_FALSE(fs::exists(base.path() / "plugins" / "versioned.next"));
    EXPECT_FALSE(fs::exists(base.path() / "plugins" / "versioned.prev"));
    EXPECT_EQ(broker->pending_count(), 0u);
  }
}

TEST_F(UpdateTest, UpdatingADisabledPluginSwapsThePayloadAndRunsNoneOfItsCode) {
  rt::ScopedLimitOverride fast_wait(kSurfaceAckWait, std::chrono::milliseconds(300));
  install_v1();
  ASSERT_TRUE(rt.run(commands::disable_plugin(store, reg, "versioned", *app)));
  ASSERT_FALSE(loaded("versioned"));
  const int initialized = plugin_log.count("initialize");
  app->clear_emitted();
  answer = Answer::ok;

  auto result = run(package(2));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "versioned");
  const UpdateRecord row = last_row();
  EXPECT_EQ(phase_text(row) + "/" + outcome_text(row) + "/" + recovery_text(row), "committed/applied/-");
  EXPECT_EQ(labels(), (std::vector<std::string>{"started", "quiesced", "promoted", "applied"}));
  EXPECT_TRUE(events("plugin:reloaded").empty());
  EXPECT_EQ(plugin_log.count("initialize"), initialized);
  EXPECT_EQ(plugin_log.count("post_init"), initialized);
  EXPECT_FALSE(loaded("versioned"));
  EXPECT_EQ(disk_version(), "2.0.0");
  const ManagedPlugin e = entry("versioned");
  EXPECT_EQ(e.version, "2.0.0");
  EXPECT_FALSE(e.enabled);
  EXPECT_EQ(e.activation, PluginActivation::active);
  // Enabled again, the new version is what runs.
  ASSERT_TRUE(rt.run(commands::enable_plugin(store, reg, "versioned", *app)));
  EXPECT_EQ(running_version(), "2.0.0");
}

fs::path g_blocked_next;

// The swap fails after publishing and its own undo fails too, so the new
// payload stays live: the remount refuses to load it.
TEST_F(UpdateTest, NewPayloadLeftLiveIsNeverRemounted) {
  install_v1();
  g_blocked_next = base.path() / "plugins" / "versioned.next";
  packaging::set_swap_fault(packaging::SwapPoint::previous_nested);
  // Something takes the name the undo would move the new payload back to.
  packaging::set_swap_hook([](packaging::SwapPoint p) {
    if (p == packaging::SwapPoint::published) {
      fs::create_directories(g_blocked_next / "busy");
    }
  });
  answer = Answer::ok;
  auto result = run(package(2));
  packaging::set_swap_hook(nullptr);
  ASSERT_FALSE(result);
  const UpdateRecord row = last_row();
  EXPECT_EQ(phase_text(row) + "/" + outcome_text(row) + "/" + recovery_text(row), "quiesced/failed/restart");
  const std::string dir = plugin_dir("versioned").string();
  EXPECT_TRUE(row.error && row.error->ends_with("; remount of the previous binary failed: " + dir +
                                                " holds v2.0.0 of the failed install; refusing to remount it"))
      << row.error.value_or("");
  EXPECT_EQ(labels(), (std::vector<std::string>{"started", "quiesced", "failed"}));
  EXPECT_EQ(disk_version(), "2.0.0");
  EXPECT_FALSE(loaded("versioned"));
}

// Where the steps of the swaps ran: on the runtime's workers, or not.
std::atomic<int> g_swap_steps_on_workers{0};
std::atomic<int> g_swap_steps_elsewhere{0};
std::atomic<int> g_rollback_steps{0};

// The promote's swap and the undo's rollback are blocking file work: they
// run on the blocking pool, never on a runtime worker.
TEST_F(UpdateTest, SwapAndRollbackRunOffTheWorkers) {
  install_v1();
  packaging::set_swap_hook([](packaging::SwapPoint p) {
    if (p >= packaging::SwapPoint::rollback_prev_cleared) g_rollback_steps.fetch_add(1);
    (rt::global_runtime()->on_worker_thread() ? g_swap_steps_on_workers : g_swap_steps_elsewhere).fetch_add(1);
  });
  answer = Answer::refused;
  // As a command runs it: a task on the workers (block_on would run it on
  // this thread).
  Result<std::string, std::string> result = fail(std::string("never ran"));
  auto v2 = package(2);
  rt.runtime
      ->spawn("update",
              [&]() -> rt::Awaitable<void> {
                result = co_await run_update_transaction(base.path() / "plugins", v2, store, reg, app,
                                                         PluginSource::manual);
              })
      .join_blocking();
  packaging::set_swap_hook(nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(phase_text(last_row()) + "/" + outcome_text(last_row()), "activated/reverted");
  EXPECT_GT(g_rollback_steps.load(), 0);
  EXPECT_GT(g_swap_steps_elsewhere.load(), g_rollback_steps.load());
  EXPECT_EQ(g_swap_steps_on_workers.load(), 0);
  EXPECT_EQ(disk_version(), "1.0.0");
}

TEST_F(UpdateTest, UnloadThatCannotDrainStagesForRestart) {
  install_v1();
  rt::ScopedLimitOverride fast(rt::kDrainTimeout, std::chrono::milliseconds(50));
  const fs::path release = base.path() / "release";
  auto slow = std::async(std::launch::async, [&] { return invoke("versioned", "slow", {{"until", release.string()}}); });
  ASSERT_TRUE(wait_for([&] { return plugin_log.count("slow:start") == 1; }));
  answer = Answer::ok;
  auto result = run(package(2));
  std::ofstream(release) << "go";
  (void)slow.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("parked"), std::string::npos) << result.error();
  const UpdateRecord row = last_row();
  EXPECT_EQ(phase_text(row) + "/" + outcome_text(row) + "/" + recovery_text(row), "started/staged_for_restart/restart");
  EXPECT_EQ(row.error, std::optional<std::string>(result.error()));
  EXPECT_EQ(labels(), std::vector<std::string>{"started"});
  EXPECT_EQ(disk_version(), "1.0.0");
}

// Two runs of one plugin: the second waits for the first and replaces the
// version the first one left.
TEST_F(UpdateTest, RunsOfOnePluginAreSerialised) {
  install_v1();
  answer = Answer::ok;
  const auto v2 = package(2);
  const auto v1 = package(1);
  auto first = std::async(std::launch::async, [&] { return run(v2); });
  auto second = std::async(std::launch::async, [&] { return run(v1); });
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  std::vector<UpdateRecord> rows;
  {
    auto guard = store->lock();
    rows = (*guard)->data.update_journal;
  }
  ASSERT_EQ(rows.size(), 3u);
  // Whichever ran first, the other one's fromVersion is its toVersion.
  EXPECT_EQ(rows[2].from_version, std::optional<std::string>(rows[1].to_version));
  EXPECT_EQ(rows[1].from_version, std::optional<std::string>("1.0.0"));
  EXPECT_EQ(running_version(), rows[2].to_version);
  EXPECT_EQ(disk_version(), rows[2].to_version);
  // The last swap set the first payload aside; its run removed it before it answered.
  EXPECT_FALSE(fs::exists(base.path() / "plugins" / "versioned.drop"));
}

// A rollback by the lifecycle (as after a quarantine) running beside an
// update never meets it half-way on disk: the plugin ends on one payload
// that the store names.
TEST_F(UpdateTest, LifecycleRollbackBesideAnUpdate) {
  install_v1();
  answer = Answer::ok;
  ASSERT_TRUE(run(package(2)));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto update = std::async(std::launch::async, [&] { return run(package(round % 2 ? 2 : 1)); });
    auto rollback = std::async(std::launch::async, [&] {
      return rt.run(lifecycle::rollback_plugin_to_previous("versioned", plugin_dir("versioned"), store, reg, app, true));
    });
    (void)update.get();
    (void)rollback.get();
    EXPECT_FALSE(fs::exists(base.path() / "plugins" / "versioned.next"));
    EXPECT_FALSE(fs::exists(base.path() / "plugins" / "versioned.prev"));
    EXPECT_FALSE(fs::exists(plugin_dir("versioned") / ".staging"));
    EXPECT_FALSE(fs::exists(plugin_dir("versioned") / ".previous" / ".previous"));
    EXPECT_EQ(entry("versioned").version, disk_version());
  }
}

// Set by the swap hook when the run publishes its payload.
std::atomic<bool> g_published{false};

// A rollback of the plugin asked for while an update of it is under way,
// at the swap or during the surface wait, with the surface coming up or
// failing (so the update undoes itself): the rollback runs inside that
// moment when nothing excludes it, else after the update's result. A
// rollback that answers ok leaves the plugin loaded, and the disk, the
// store and the running library name one version.
TEST_F(UpdateTest, ARollbackDuringAnUpdateEndsOnOneLoadedVersion) {
  rt::ScopedLimitOverride ack_wait(kSurfaceAckWait, std::chrono::milliseconds(120'000));
  install_v1();
  for (const bool at_swap : {true, false}) {
    for (const bool surface_up : {true, false}) {
      SCOPED_TRACE(fmt::format("rollback during the {}, surface {}", at_swap ? "swap" : "surface wait",
                               surface_up ? "up" : "failed"));
      answer = Answer::ok;
      ASSERT_TRUE(run(package(1)));
      ASSERT_TRUE(run(package(2)));  // 2.0.0 live, 1.0.0 kept as the previous payload
      answer = Answer::none;         // the test answers the surface report itself
      app->clear_emitted();
      g_published = false;
      packaging::set_swap_hook([](packaging::SwapPoint p) {
        if (p == packaging::SwapPoint::published) g_published = true;
      });
      auto update = std::async(std::launch::async, [&, v1 = package(1)] { return run(v1); });
      ASSERT_TRUE(wait_for([&] { return at_swap ? g_published.load() : !events("plugin:reloaded").empty(); }));
      auto rollback = std::async(std::launch::async, [&] {
        return rt.run(
            lifecycle::rollback_plugin_to_previous("versioned", plugin_dir("versioned"), store, reg, app, false));
      });
      // When the update does not hold the plugin's lifecycle lock now, the
      // rollback runs inside this moment: let it finish before the update
      // goes on. When it does, the rollback waits for the update's result.
      const std::shared_ptr<rt::AsyncMutex> lifecycle_lock =
          lock_registry_blocking(*reg)->plugin_lifecycle_lock("versioned");
      if (auto free = lifecycle_lock->try_lock()) {
        free->unlock();
        ASSERT_TRUE(wait_for([&] { return rollback.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
      }
      // The update's own activation (a rollback's carries no transaction id).
      std::string tx_id;
      ASSERT_TRUE(wait_for([&] {
        for (const auto& e : events("plugin:reloaded")) {
          const auto payload = nlohmann::json::parse(e);
          if (!payload["tx_id"].is_null()) tx_id = payload["tx_id"].get<std::string>();
        }
        return !tx_id.empty();
      }));
      {
        SurfaceActivationReport report;
        report.tx_id = tx_id;
        report.plugin_id = "versioned";
        report.ok = surface_up;
        (void)report_surface_activation(*app, report);
      }
      auto updated = update.get();
      auto rolled = rollback.get();
      packaging::set_swap_hook(nullptr);
      EXPECT_EQ(updated.has_value(), surface_up) << (updated ? *updated : updated.error());
      // After an applied update the rollback goes back to 2.0.0. After one
      // that undid itself nothing is kept to go back to: the rollback
      // refuses, and, as it does, leaves the plugin unloaded.
      if (surface_up || rolled) {
        EXPECT_TRUE(rolled) << rolled.error();
        EXPECT_TRUE(loaded("versioned")) << "the rollback answered ok";
        EXPECT_EQ(running_version(), disk_version());
      } else {
        EXPECT_EQ(rolled.error(), "No previous version available to roll back to");
      }
      EXPECT_EQ(disk_version(), "2.0.0");
      EXPECT_EQ(entry("versioned").version, disk_version());
      EXPECT_EQ(entry("versioned").paths.previous.has_value(), has_previous_payload(plugin_dir("versioned")));
      EXPECT_FALSE(fs::exists(base.path() / "plugins" / "versioned.prev"));
      EXPECT_FALSE(fs::exists(base.path() / "plugins" / "versioned.next"));
    }
  }
}

TEST_F(UpdateTest, BrokerHandsEachReportOverOnce) {
  auto receiver = broker->register_wait("tx-1");
  SurfaceActivationReport report{.tx_id = "tx-1", .plugin_id = "p", .ok = true};
  EXPECT_TRUE(report_surface_activation(*app, report));
  auto again = report_surface_activation(*app, report);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "No pending surface activation for tx tx-1");
  auto got = receiver.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tx_id, "tx-1");

  // A wait dropped (its run timed out) withdraws the id: a late report is refused.
  {
    SurfaceWait wait = begin_surface_wait(app, "tx-2");
    EXPECT_TRUE(wait.receiver().has_value());
    EXPECT_EQ(broker->pending_count(), 1u);
  }
  report.tx_id = "tx-2";
  EXPECT_EQ(report_surface_activation(*app, report).error(), "No pending surface activation for tx tx-2");
  // A second registration closes the first one's channel.
  auto older = broker->register_wait("tx-3");
  auto newer = broker->register_wait("tx-3");
  EXPECT_EQ(older.try_recv().error(), rt::TryRecvError::Closed);

  EXPECT_EQ(list_plugin_update_journal(store)->dump(), "[]");
  auto bare = test::headless_app(base.path());
  EXPECT_TRUE(report_surface_activation(*bare, report));  // no broker: accepted and dropped
}

TEST(UpdateRecovery, HintEscalatesWithThePluginsHistory) {
  test::TempDir dir;
  auto opened = PluginStore::open(dir.path());
  ASSERT_TRUE(opened) << opened.error();
  auto store = make_shared_store(std::move(*opened));
  struct Row {
    std::optional<UpdateRecovery> last;
    bool restart_attempted;
    UpdateRecovery want;
  };
  int n = 0;
  for (const Row& row : {Row{std::nullopt, false, UpdateRecovery::retry}, Row{UpdateRecovery::retry, false, UpdateRecovery::restart},
                         Row{UpdateRecovery::restart, false, UpdateRecovery::restart},
                         Row{UpdateRecovery::restart, true, UpdateRecovery::reinstall},
                         Row{UpdateRecovery::reinstall, false, UpdateRecovery::reinstall}}) {
    UpdateRecord r;
    r.tx_id = fmt::format("tx-{}", ++n);
    r.plugin_id = "p";
    r.to_version = "1";
    r.outcome = row.last ? UpdateOutcome::reverted : UpdateOutcome::applied;
    r.recovery = row.last;
    r.restart_attempted = row.restart_attempted;
    ASSERT_TRUE(persist_update_record(*store, r));
    // A run still going (no outcome) never counts.
    UpdateRecord open = r;
    open.tx_id += "-open";
    open.outcome.reset();
    open.recovery = UpdateRecovery::reinstall;
    ASSERT_TRUE(persist_update_record(*store, open));
    EXPECT_EQ(suggest_update_recovery(*store, "p"), row.want);
    EXPECT_EQ(suggest_update_recovery(*store, "other"), UpdateRecovery::retry);
  }
}

}  // namespace
}  // namespace vorn::plugins::update
