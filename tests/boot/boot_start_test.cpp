// Whole plugin-system starts, each in a boot_child process over a temporary
// data directory with copies of the boot test plugin installed.

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_store/plugin_store.hpp"
#include "tests/boot/boot_support.hpp"

namespace vorn::boot_test {
namespace {

using nlohmann::json;
using plugins::PluginHealthStatus;

// The payload is left at its default, JSON null, so an event with the same name but any other
// payload does not compare equal.
const json kReady = event("plugin-system-ready");

// A failed ASSERT leaves only this helper, not the test that called it. It still has to come first
// here, because exited_ok() also guarantees that there is a result object to look "ready" up in.
void expect_clean_run(const BootRun& run) {
  ASSERT_TRUE(run.exited_ok()) << "status " << run.status << "\n" << run.err << run.out.substr(0, 2000);
  EXPECT_EQ(run.result["ready"], true);
}

// ---------------------------------------------------------------- event sequences

struct EventCase {
  const char* name;
  // May be nullptr: the std::function is then empty, and the loop tests it before the call.
  std::function<void(BootDir&)> prepare;         // before the first run
  // One inner list per run, all over the same data directory, so what they store is what the run
  // under test finds.
  std::vector<std::vector<std::string>> before;  // earlier runs' arguments
  std::vector<std::string> args;                 // the run under test
  json events;                                   // its events, in order
  json loaded;
  // Whether the child reports a worker; it comes last so that the table rows can leave it out.
  bool worker = true;
};

// The store as a finished earlier start left it (journal complete).
plugins::PluginStore settled_store(const BootDir& dir) {
  auto store = plugins::PluginStore::open(dir.data());
  EXPECT_TRUE(store) << store.error();
  // Without both fields at complete, the next start would take this store for the remains of a
  // boot that did not finish. They change only the object in memory here; writing it is up to the
  // calling helper.
  store->data.boot_journal.status = plugins::BootStatus::complete;
  store->data.boot_journal.host_phase = plugins::HostPhase::complete;
  return std::move(*store);
}

// The plugin has to be installed in the directory before this runs, since registration works from
// what is on disk and the quarantine then goes by id.
void quarantine_in_store(const BootDir& dir, const std::string& id) {
  auto store = std::optional<plugins::PluginStore>(settled_store(dir));
  ASSERT_TRUE(store->register_from_disk());
  ASSERT_TRUE(store->quarantine(id, plugins::QuarantineReason::runtime_panic, "three strikes"));
}

// The flag decides which reason the next start gives: with true it reports "boot_crash", while a
// safe mode stored without it comes back as "user_enabled".
void set_stored_safe_mode(const BootDir& dir, bool from_boot_crash) {
  auto store = std::optional<plugins::PluginStore>(settled_store(dir));
  store->data.safe_mode_active = true;
  store->data.safe_mode_from_boot_crash = from_boot_crash;
  ASSERT_TRUE(store->save());
}

// Each row gets its own directory with the same two plugins, so rows cannot influence each other.
// The order is install, prepare, earlier runs, then the run whose events are compared as a whole
// list; a missing, extra or swapped event fails the row.
TEST(BootEvents, SequencesOfTheStart) {
  // Empty lists are written json::array() because an empty brace list would make a JSON null,
  // which is not equal to the empty array a run reports when nothing loaded.
  const std::vector<EventCase> cases = {
      {"normal start", nullptr, {}, {}, json::array({kReady}), json::array({"a-one", "b-two"})},
      {"-S: safe mode twice, nothing loaded", nullptr, {}, {"-S"},
       json::array({safe_mode_event("cli_forced"), safe_mode_event("cli_forced"), kReady}), json::array()},
      {"--safe-mode-persist, then a plain start", nullptr, {{"--safe-mode-persist"}}, {},
       json::array({safe_mode_event("user_enabled"), kReady}), json::array()},
      {"stored boot crash", [](BootDir& d) { set_stored_safe_mode(d, true); }, {}, {},
       json::array({safe_mode_event("boot_crash"), kReady}), json::array()},
      {"previously quarantined plugin", [](BootDir& d) { quarantine_in_store(d, "b-two"); }, {}, {},
       json::array({safe_mode_event("auto_quarantine"), incident_event("b-two"), quarantined_event("b-two"), kReady}),
       json::array({"a-one"})},
  };
  for (const auto& c : cases) {
    // Puts the row's name into each failure message below, including those raised inside
    // expect_clean_run.
    SCOPED_TRACE(c.name);
    BootDir dir;
    dir.install("a-one");
    dir.install("b-two");
    // Comes after the installs, since quarantine_in_store registers the plugins it finds on disk.
    if (c.prepare) c.prepare(dir);
    for (const auto& args : c.before) expect_clean_run(dir.run(args));
    const BootRun run = dir.run(c.args);
    expect_clean_run(run);
    EXPECT_EQ(run.events(), c.events);
    EXPECT_EQ(run.result["loaded"], c.loaded);
    EXPECT_EQ(run.result["worker"], c.worker);
    EXPECT_EQ(run.result["store_registered"], true);
    // Read after the child has ended. A start in safe mode must finish its journal as well, or the
    // following start would treat it as a crash.
    const auto store = dir.store();
    EXPECT_EQ(store.boot_journal.status, plugins::BootStatus::complete);
    EXPECT_EQ(store.boot_journal.host_phase, plugins::HostPhase::complete);
  }
}

// The persisting run itself gives the reason "cli_forced"; only later starts see the stored
// setting. The crash flag must stay false, or those starts would report a boot crash instead of
// the user's choice.
TEST(BootEvents, PersistedSafeModeIsStoredWithoutTheCrashFlag) {
  BootDir dir;
  const BootRun run = dir.run({"--safe-mode-persist"});
  expect_clean_run(run);
  // The extra parentheses keep the commas inside the braces from being read as further macro
  // arguments.
  EXPECT_EQ(run.result["safe_mode_state"], (json{{"active", true}, {"reason", "cli_forced"}, {"quarantinedPluginIds", json::array()}}));
  const auto store = dir.store();
  EXPECT_TRUE(store.safe_mode_active);
  EXPECT_FALSE(store.safe_mode_from_boot_crash);
}

// The start goes on without plugins: it reports the error first and still sends the ready event,
// with no worker and no registered store. The store file is not read back, as nothing can exist
// below a plain file.
TEST(BootEvents, StoreThatCannotBeOpenedStillReportsReady) {
  BootDir dir;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child starts.
  std::ofstream(dir.plugins()) << "a file where the plugins directory belongs";
  const BootRun run = dir.run();
  expect_clean_run(run);
  const json events = run.events();
  // An ASSERT, because the lines below index both events.
  ASSERT_EQ(events.size(), 2u) << events.dump();
  EXPECT_EQ(events[0]["event"], "system_error");
  EXPECT_EQ(events[0]["payload"]["type"], "plugin_system_init_failed");
  EXPECT_EQ(events[0]["payload"]["severity"], "critical");
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with";
  // the system's own error text after the prefix is left open.
  EXPECT_EQ(events[0]["payload"]["message"].get<std::string>().rfind(
                "Failed to initialize plugin system: Failed to open PluginStore: ", 0),
            0u)
      << events[0];
  EXPECT_EQ(events[1], kReady);
  EXPECT_EQ(run.result["worker"], false);
  EXPECT_EQ(run.result["store_registered"], false);
  EXPECT_EQ(run.logs("Vorn::app_builder", "ERROR", "❌ Failed to setup plugin system: \"Failed to open PluginStore: ").size(), 1u);
  EXPECT_EQ(run.logs("Vorn::plugins::boot", "WARN", "⚠️  Failed to create app storage layout: ").size(), 1u);
}

// ---------------------------------------------------------------- kill points

struct KillCase {
  const char* where;
  // Sent to the child and used in the test's name, while `signal` is what the wait status is
  // compared with; both must mean the same signal.
  const char* signal_name;
  int signal;
};

class BootKill : public ::testing::TestWithParam<KillCase> {};

// a-one, b-crash and c-three load in this order; b-crash kills the process
// at the given point. Then: a start that must recover (and clears safe mode
// afterwards), and a normal start.
TEST_P(BootKill, NextStartRecovers) {
  const KillCase k = GetParam();
  // Splits all expectations below. A kill in initialize leaves an opened but not loaded plugin at
  // the journal's end, which makes b-crash the suspect; a kill in post_init comes after the loads,
  // so no single plugin can be blamed.
  const bool in_initialize = std::string(k.where) == "initialize";
  BootDir dir;
  for (const char* id : {"a-one", "b-crash", "c-three"}) dir.install(id);

  const BootRun crashed = dir.run({}, {std::string("VORN_BOOT_PLUGIN_KILL=b-crash:") + k.where + ":" + k.signal_name});
  // The rest means something only if the child really died of this signal, so the test stops here
  // otherwise.
  ASSERT_EQ(crashed.killed_by(), k.signal) << crashed.status << crashed.err;
  {
    const auto store = dir.store();
    EXPECT_EQ(store.boot_journal.status, plugins::BootStatus::in_progress);
    // back() on an empty list is undefined, hence the ASSERT before it.
    ASSERT_FALSE(store.boot_journal.entries.empty());
    EXPECT_EQ(store.boot_journal.entries.back().step, in_initialize ? "plugin:dlopen" : "plugin:loaded");
  }

  // The kill variable is not passed again, so b-crash would behave now. Safe mode is cleared
  // inside this same process after the start, which is why nothing is loaded and yet the stored
  // safe mode is off afterwards.
  const BootRun recovered = dir.run({"--then-clear"});
  expect_clean_run(recovered);
  EXPECT_EQ(recovered.result["loaded"], json::array());
  EXPECT_EQ(recovered.result["clear"], nullptr);
  // Built in the order of sending: five events after a kill in initialize (boot_crash, incident,
  // quarantined, ready, normal), three after one in post_init (boot_crash, ready, normal).
  json expected = json::array({safe_mode_event("boot_crash")});
  if (in_initialize) {
    expected.push_back(incident_event("b-crash"));
    expected.push_back(quarantined_event("b-crash"));
  }
  expected.push_back(kReady);
  expected.push_back(safe_mode_event("normal", false));  // clear_safe_mode
  EXPECT_EQ(recovered.events(), expected);
  if (in_initialize) {
    EXPECT_EQ(recovered.logs("Vorn::plugins::boot_journal", "WARN",
                             "⚠️ Previous boot incomplete at plugin 'b-crash' — quarantining").size(), 1u);
  } else {
    EXPECT_EQ(recovered.logs("Vorn::plugins::boot_journal", "WARN",
                             "⚠️ Previous boot incomplete (host_phase=PostInit, no single suspect) — entering safe mode")
                  .size(),
              1u);
  }
  {
    const auto store = dir.store();
    EXPECT_FALSE(store.safe_mode_active);
    EXPECT_FALSE(store.safe_mode_from_boot_crash);
    // Clearing safe mode must not lift the quarantine: b-crash keeps it after a kill in
    // initialize, and after a kill in post_init no plugin has one.
    for (const auto& [id, p] : store.plugins) {
      const bool suspect = in_initialize && id == "b-crash";
      EXPECT_EQ(p.health.status == PluginHealthStatus::quarantined, suspect) << id;
      if (suspect) {
        EXPECT_EQ(p.health.quarantine_reason, plugins::QuarantineReason::boot_crash);
        EXPECT_EQ(p.health.last_error, "Previous boot did not complete loading this plugin");
      }
    }
  }

  // With safe mode cleared, the others load again. A quarantined b-crash stays out and is
  // announced once more; without a suspect all three load and only the ready event remains.
  const BootRun normal = dir.run();
  expect_clean_run(normal);
  if (in_initialize) {
    EXPECT_EQ(normal.result["loaded"], json::array({"a-one", "c-three"}));
    EXPECT_EQ(normal.events(),
              json::array({safe_mode_event("auto_quarantine"), incident_event("b-crash"), quarantined_event("b-crash"), kReady}));
  } else {
    EXPECT_EQ(normal.result["loaded"], json::array({"a-one", "b-crash", "c-three"}));
    EXPECT_EQ(normal.events(), json::array({kReady}));
  }
  (void)dir.store();
}

// The generated names, such as initialize_KILL, must be unique and keep to letters, digits and
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Matrix, BootKill,
                         ::testing::Values(KillCase{"initialize", "KILL", SIGKILL}, KillCase{"initialize", "SEGV", SIGSEGV},
                                           KillCase{"post_init", "KILL", SIGKILL}, KillCase{"post_init", "SEGV", SIGSEGV}),
                         [](const auto& info) { return std::string(info.param.where) + "_" + info.param.signal_name; });

// ---------------------------------------------------------------- loading

TEST(BootLoad, DependencyOrderJournalAndFailures) {
  BootDir dir;
  for (const char* id : {"quillrun", "vorn-server", "alpha", "d-postfail", "c-abi"}) dir.install(id);
  // A folder without plugin.so, registered by hand below, so that the load has to fail on the
  // missing library.
  fs::create_directories(dir.plugins() / "b-nolib");
  {
    // The inner scope destroys this store object before the child opens the same directory.
    auto store = std::optional<plugins::PluginStore>(settled_store(dir));
    plugins::PluginRegistration reg;
    reg.id = "b-nolib";
    reg.name = "No library";
    reg.version = "1.0.0";
    reg.directory = dir.plugins() / "b-nolib";
    ASSERT_TRUE(store->register_plugin(reg));
    // The registration object is reused, so the version "1.0.0" set above carries over.
    reg.id = reg.name = "c-abi";  // a library stamped for another plugin interface
    reg.directory = dir.plugins() / "c-abi";
    reg.plugin_api_version = 5;
    ASSERT_TRUE(store->register_plugin(reg));
  }

  const BootRun run = dir.run({}, {"VORN_BOOT_PLUGIN_FAIL_POST_INIT=d-postfail"});
  expect_clean_run(run);
  // Failed loads send no event of their own; they show only in the journal and in the plugins'
  // health.
  EXPECT_EQ(run.events(), json::array({kReady}));
  EXPECT_EQ(run.result["loaded"], json::array({"alpha", "quillrun", "vorn-server"}));
  // quillrun comes after vorn-server although it sorts before it, the one departure from
  // alphabetical order. at(0) throws when the line was not logged, which fails the test instead of
  // reading past the end.
  EXPECT_EQ(run.logs("Vorn::plugins::registry::load", "INFO", "  Plugins scheduled for load: ").at(0),
            R"(  Plugins scheduled for load: ["alpha", "b-nolib", "c-abi", "d-postfail", "vorn-server", "quillrun"])");

  std::vector<std::string> inits;
  // Turns "alpha:initialize" into "alpha". b-nolib and c-abi must be absent, as neither gets as
  // far as running plugin code.
  for (const auto& line : dir.calls())
    if (line.ends_with(":initialize")) inits.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(inits, (std::vector<std::string>{"alpha", "d-postfail", "vorn-server", "quillrun"}));
  const auto calls = dir.calls();
  // A plugin that refuses post_init was already initialized, so it has to be shut down.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "d-postfail:shutdown"), calls.end());

  const auto store = dir.store();
  std::vector<std::string> steps;
  for (const auto& e : store.boot_journal.entries) steps.push_back(e.plugin_id + " " + e.step);
  // b-nolib leaves no entry, and c-abi is turned down before any dlopen entry. The post_init
  // entries follow once all loads are done, with the failed one last.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "alpha plugin:dlopen", "alpha plugin:loaded", "c-abi plugin:abi_mismatch",
                       "d-postfail plugin:dlopen", "d-postfail plugin:loaded", "vorn-server plugin:dlopen",
                       "vorn-server plugin:loaded", "quillrun plugin:dlopen", "quillrun plugin:loaded",
                       "alpha plugin:post_init", "quillrun plugin:post_init", "vorn-server plugin:post_init",
                       "d-postfail plugin:post_init_failed"}));
  EXPECT_EQ(store.boot_journal.status, plugins::BootStatus::complete);
  auto health = [&](const std::string& id) { return store.plugins.at(id).health; };
  EXPECT_EQ(health("alpha").status, PluginHealthStatus::healthy);
  EXPECT_TRUE(health("alpha").last_success_at);
  EXPECT_EQ(health("b-nolib").status, PluginHealthStatus::load_failed);
  // value_or turns an absent error into a text that cannot contain the file name, so the check
  // fails cleanly.
  EXPECT_NE(health("b-nolib").last_error.value_or("").find("plugin.so"), std::string::npos);
  EXPECT_EQ(health("c-abi").status, PluginHealthStatus::load_failed);
  EXPECT_EQ(health("c-abi").last_error.value_or("").rfind("Plugin API version mismatch: host expects 6, plugin has 5.", 0), 0u);
  EXPECT_EQ(health("d-postfail").status, PluginHealthStatus::load_failed);
  EXPECT_EQ(health("d-postfail").last_error, "Plugin error: post_init refused");
}

// ---------------------------------------------------------------- around the load

TEST(BootStart, PanicHookIsReplaced) {
  BootDir dir;
  const BootRun run = dir.run({"--then-panic"});
  expect_clean_run(run);
  const auto lines = run.logs("Vorn::plugins::boot", "ERROR", "plugin panic at ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("boot_child.cpp:"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": boom after start")) << lines[0];
  // A HOOK message would mean that the child's own hook still ran beside the one the start put in
  // place.
  EXPECT_TRUE(run.logs("child", "HOOK").empty());
}

TEST(BootStart, PluginsLoadOnlyAfterTheStartupCleanup) {
  BootDir dir;
  dir.install("a-one");
  const BootRun run = dir.run({"--cleanup-done-after=300"});
  expect_clean_run(run);
  // The clean-up's end and the plugin's calls share one log file, so line order proves that
  // initialize waited; comparing the whole list also rules out further calls.
  EXPECT_EQ(dir.calls(), (std::vector<std::string>{"cleanup:done", "a-one:initialize", "a-one:post_init"}));
  EXPECT_EQ(run.result["loaded"], json::array({"a-one"}));
}

TEST(BootStart, StuckStartupCleanupDelaysTheLoadOnlyUpToTheLimit) {
  BootDir dir;
  dir.install("a-one");
  // This clean-up stays pending, so only the 200 ms limit can let the load begin; the same number
  // has to appear in the warning.
  const BootRun run = dir.run({"--cleanup-pending", "--cleanup-wait=200"});
  expect_clean_run(run);
  EXPECT_EQ(run.logs("Vorn::plugins::boot", "WARN",
                     "⚠️ Start-up clean-up still running after 200ms — loading plugins anyway").size(), 1u);
  EXPECT_EQ(run.result["loaded"], json::array({"a-one"}));
}

}  // namespace
}  // namespace vorn::boot_test
