// The boot journal, the safe-mode reasons and the two safe-mode commands, in
// process over a store in a temporary directory.

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorn/shell/headless/headless.hpp>

#include "plugin_store/boot_journal.hpp"
#include "tests/boot/boot_support.hpp"
#include "tests/commands/harness.hpp"

namespace vorn::boot_test {
namespace {

using namespace vorn::plugins;
namespace bj = vorn::plugins::boot_journal;
using nlohmann::json;

// Drives the start-up recovery logic in one process, with stores kept on disk in temporary
// directories. The journal tests put a chosen journal state into a store by hand, call the
// boot-journal functions on it and check the data in memory; where saving matters they open the
// directory again, so only what reached the disk counts. The command tests use a headless app,
// which supplies the managed store and collects the emitted events, and one of them goes through
// the harness by command name.
PluginStore store_with(const TempDir& dir, const std::vector<std::string>& ids) {
  auto store = PluginStore::open(dir.path());
  EXPECT_TRUE(store) << store.error();
  for (const auto& id : ids) {
    PluginRegistration reg;
    reg.id = id;
    reg.name = id;
    reg.version = "1.0.0";
    reg.directory = store->plugins_dir() / id;
    EXPECT_TRUE(store->register_plugin(reg));
  }
  // *store is an lvalue inside the result object, so without the move this return would ask for a
  // copy.
  return std::move(*store);
}

// Host steps are built with it too, with "host" in place of a plugin id.
PluginJournalEntry step(const std::string& id, const std::string& s) { return {id, s, UtcTime::now()}; }

// The rows pin the rule: going back from the newest entry, the first one that counts decides.
// "plugin:loaded" clears everybody; another counted step blames its plugin, if the store knows
// that id. In "other steps are skipped" the newest entry is the host's "webview:shown", so the one
// before it, x at "plugin:init", is judged and x is quarantined.
TEST(BootJournal, ReconcileJudgesTheNewestPluginStep) {
  struct Case {
    const char* name;
    BootStatus status;
    std::vector<PluginJournalEntry> entries;
    const char* suspect;  // null: nobody quarantined
  };
  const std::vector<Case> cases = {
      {"died opening x", BootStatus::in_progress, {step("w", "plugin:loaded"), step("x", "plugin:dlopen")}, "x"},
      {"died after x loaded", BootStatus::in_progress, {step("x", "plugin:dlopen"), step("x", "plugin:loaded")}, nullptr},
      {"no entries", BootStatus::in_progress, {}, nullptr},
      {"post_init is no alibi", BootStatus::in_progress, {step("w", "plugin:loaded"), step("x", "plugin:post_init")}, "x"},
      {"abi_mismatch is no alibi", BootStatus::in_progress, {step("x", "plugin:abi_mismatch")}, "x"},
      {"other steps are skipped", BootStatus::in_progress, {step("x", "plugin:init"), step("host", "webview:shown")}, "x"},
      {"unknown suspect", BootStatus::in_progress, {step("ghost", "plugin:dlopen")}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A new store for each row keeps one row's quarantine out of the next. Only w and x are
    // registered, which is what makes "ghost" unknown.
    PluginStore store = store_with(dir, {"w", "x"});
    store.data.boot_journal.status = c.status;
    store.data.boot_journal.host_phase = HostPhase::loading_plugins;
    store.data.boot_journal.entries = c.entries;
    // The chained assignment keeps a copy of the id, since reconciling replaces the one in the
    // store.
    const std::string old_id = store.data.boot_journal.boot_id = "1-1";
    ASSERT_TRUE(bj::reconcile_boot_journal(store, false));
    // The whole list is compared, so a row also fails if w is quarantined along with x, or anybody
    // where nobody is to blame.
    EXPECT_EQ(bj::quarantined_ids(store), c.suspect ? std::vector<std::string>{c.suspect} : std::vector<std::string>{});
    if (c.suspect) {
      const auto& h = store.get(c.suspect)->health;
      EXPECT_EQ(h.quarantine_reason, QuarantineReason::boot_crash);
      EXPECT_EQ(h.last_error, "Previous boot did not complete loading this plugin");
    }
    // Saved: a fresh journal and both safe-mode flags.
    auto reopened = PluginStore::open(dir.path());
    ASSERT_TRUE(reopened);
    // Checked for the rows without a suspect as well: an unfinished start is enough for safe mode,
    // even when no plugin can be blamed.
    EXPECT_TRUE(reopened->data.safe_mode_active);
    EXPECT_TRUE(reopened->data.safe_mode_from_boot_crash);
    EXPECT_EQ(reopened->data.boot_journal.status, BootStatus::in_progress);
    EXPECT_EQ(reopened->data.boot_journal.host_phase, HostPhase::host_setup);
    EXPECT_TRUE(reopened->data.boot_journal.entries.empty());
    EXPECT_NE(reopened->data.boot_journal.boot_id, old_id);
    EXPECT_EQ(bj::start_reason(false, reopened->data), bj::SafeModeReason::boot_crash);
  }
}

TEST(BootJournal, ReconcileLeavesACompleteStartAndSafeModeByHandAlone) {
  TempDir dir;
  PluginStore store = store_with(dir, {"x"});
  store.data.boot_journal.status = BootStatus::complete;
  // These entries would blame x if the start were unfinished, so it is the complete status alone
  // that protects it here.
  store.data.boot_journal.entries = {step("x", "plugin:dlopen")};
  const PluginStoreData before = store.data;
  {
    SaveCounter counter;
    ASSERT_TRUE(bj::reconcile_boot_journal(store, false));
    EXPECT_EQ(counter.saves(), 0);
  }
  EXPECT_EQ(store.data, before);

  // A store without a file (the first start) has no previous start to judge.
  {
    TempDir fresh;
    auto first = PluginStore::open(fresh.path());
    ASSERT_TRUE(first);
    SaveCounter counter;
    ASSERT_TRUE(bj::reconcile_boot_journal(*first, false));
    EXPECT_EQ(counter.saves(), 0);
    EXPECT_FALSE(first->data.safe_mode_active);
  }

  // "-S" while the previous start was unfinished: nothing judged or saved.
  store.data.boot_journal.status = BootStatus::in_progress;
  {
    SaveCounter counter;
    ASSERT_TRUE(bj::reconcile_boot_journal(store, true));
    EXPECT_EQ(counter.saves(), 0);
  }
  EXPECT_TRUE(bj::quarantined_ids(store).empty());
  EXPECT_FALSE(store.data.safe_mode_active);
  // The journal in memory is emptied all the same: the "plugin:dlopen" entry of x set above is
  // gone, though nothing was saved.
  EXPECT_TRUE(store.data.boot_journal.entries.empty());
  EXPECT_EQ(bj::start_reason(true, store.data), bj::SafeModeReason::cli_forced);
}

TEST(BootJournal, BeginPromotesAndRecordAppendsWithASaveEach) {
  TempDir dir;
  PluginStore store = store_with(dir, {"x", "y"});
  ASSERT_TRUE(store.mark_pending_restart("y"));
  // A leftover of the previous start, which must not survive into the new journal.
  store.data.boot_journal.entries = {step("x", "plugin:dlopen")};
  SaveCounter counter;
  ASSERT_TRUE(bj::begin_boot_journal(store));
  EXPECT_EQ(store.get("y")->activation, PluginActivation::active);
  EXPECT_TRUE(store.data.boot_journal.entries.empty());
  // Only the difference from here on is checked, so the number of saves made by beginning the
  // journal is left open.
  const int after_begin = counter.saves();
  ASSERT_TRUE(bj::record_boot_step(store, "x", "plugin:dlopen"));
  ASSERT_TRUE(bj::record_boot_step(store, "x", "plugin:loaded"));
  // Each step has to reach the disk at once, because a process killed while loading a plugin gets
  // no later chance to write it.
  EXPECT_EQ(counter.saves(), after_begin + 2);
  auto reopened = PluginStore::open(dir.path());
  ASSERT_TRUE(reopened);
  // Two, not three: the leftover entry is gone from the disk too. The check is fatal because the
  // next line indexes the second entry.
  ASSERT_EQ(reopened->data.boot_journal.entries.size(), 2u);
  EXPECT_EQ(reopened->data.boot_journal.entries[1].step, "plugin:loaded");
}

TEST(BootJournal, BootIdIsMillisecondsAndProcessId) {
  const std::string id = bj::new_boot_id();
  EXPECT_EQ(id.substr(id.find('-') + 1), std::to_string(::getpid()));
  // The bound has thirteen digits, so a clock value in seconds, with ten, would fail.
  EXPECT_GT(std::stoll(id.substr(0, id.find('-'))), 1'700'000'000'000LL);
}

// ---------------------------------------------------------------- the commands

std::shared_ptr<shell::HeadlessApp> app_over(const TempDir& dir) {
  shell::HeadlessApp::Options options;
  options.data_dir = dir.path();
  auto app = shell::HeadlessApp::build(shell::AppBuilder{}, shell::AppContext{}, options);
  if (!app) throw std::runtime_error(app.error());
  return std::shared_ptr<shell::HeadlessApp>(std::move(*app));
}

// A failed reply becomes a null value, so the caller's comparison fails too instead of reading a
// result that is not there.
json state_of(const bj::CommandReply& reply) {
  EXPECT_TRUE(reply);
  return reply ? json(*reply) : json();
}

json state(bool active, const std::string& reason, std::vector<std::string> ids) {
  // Comparing these objects ignores key order, so the order is checked separately on dumped text.
  return json{{"active", active}, {"reason", reason}, {"quarantinedPluginIds", ids}};
}

// Each step adds a cause and leaves the earlier ones in place, which shows the precedence: a
// quarantine gives way to the user's flag, that to the boot-crash flag, and that to the command
// line.
TEST(SafeModeCommands, StateTable) {
  TempDir dir;
  auto app = app_over(dir);
  auto cli = std::make_shared<boot_cli::BootCliOptions>();
  EXPECT_EQ(state_of(bj::get_safe_mode_state(cli, *app)), state(false, "normal", {}));  // no store yet

  PluginStore store = store_with(dir, {"p", "q", "r"});
  ASSERT_TRUE(store.quarantine("p", QuarantineReason::timeout, "t"));
  ASSERT_TRUE(store.quarantine("r", QuarantineReason::runtime_panic, "p"));
  auto shared = make_shared_store(std::move(store));
  app->manage(shared);
  // Active although the stored flag is still false: quarantined plugins suffice. The healthy q is
  // not listed.
  EXPECT_EQ(state_of(bj::get_safe_mode_state(cli, *app)), state(true, "auto_quarantine", {"p", "r"}));
  (*shared->lock())->data.safe_mode_active = true;
  EXPECT_EQ(state_of(bj::get_safe_mode_state(cli, *app)), state(true, "user_enabled", {"p", "r"}));
  (*shared->lock())->data.safe_mode_from_boot_crash = true;
  EXPECT_EQ(state_of(bj::get_safe_mode_state(cli, *app)), state(true, "boot_crash", {"p", "r"}));
  cli->safe_mode = true;
  // The list is empty although p and r are still quarantined in the store.
  EXPECT_EQ(state_of(bj::get_safe_mode_state(cli, *app)), state(true, "cli_forced", {}));
  // Key order of the reply as the interface gets it.
  EXPECT_EQ(bj::get_safe_mode_state(cli, *app)->dump(), R"({"active":true,"reason":"cli_forced","quarantinedPluginIds":[]})");
}

TEST(SafeModeCommands, ClearSavesEmitsAndKeepsQuarantines) {
  TempDir dir;
  auto app = app_over(dir);
  PluginStore store = store_with(dir, {"p"});
  ASSERT_TRUE(store.quarantine("p", QuarantineReason::boot_crash, "b"));
  store.data.safe_mode_active = store.data.safe_mode_from_boot_crash = true;
  auto shared = make_shared_store(std::move(store));
  // The second round clears what is already clear; it must succeed and emit again, hence two
  // events below.
  for (int i = 0; i < 2; ++i) {
    auto reply = bj::clear_safe_mode(shared, *app);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_null());
  }
  const auto emitted = app->emitted();
  ASSERT_EQ(emitted.size(), 2u);
  for (const auto& e : emitted) {
    EXPECT_EQ(e.event, "plugin:safe_mode");
    EXPECT_EQ(e.payload.dump(), R"({"reason":"normal","active":false})");
  }
  auto reopened = PluginStore::open(dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->data.safe_mode_active);
  EXPECT_FALSE(reopened->data.safe_mode_from_boot_crash);
  // Leaving safe mode does not release p; its quarantine stays on disk.
  EXPECT_EQ(bj::quarantined_ids(*reopened), std::vector<std::string>{"p"});
}

TEST(SafeModeCommands, PoisonedStoreLockIsRefused) {
  TempDir dir;
  auto app = app_over(dir);
  auto shared = make_shared_store(store_with(dir, {}));
  app->manage(shared);
  try {
    // The guard is destroyed while the exception unwinds, and that poisons the lock for later
    // callers.
    auto g = shared->lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  const std::string text = "Failed to lock registry: poisoned lock: another task failed inside";
  auto cli = std::make_shared<boot_cli::BootCliOptions>();
  EXPECT_EQ(bj::get_safe_mode_state(cli, *app).error(), json(text));
  EXPECT_EQ(bj::clear_safe_mode(shared, *app).error(), json(text));
  // The refusal comes before the event, so the page is not told of a change that did not happen.
  EXPECT_TRUE(app->emitted().empty());
}

TEST(SafeModeCommands, ReachableFromThePage) {
  TempDir dir;
  testing::Harness h(dir.path());
  EXPECT_FALSE(h.call("get_safe_mode_state").ok);  // bootCli is not registered yet
  h.app().manage(std::make_shared<boot_cli::BootCliOptions>(boot_cli::BootCliOptions{true, false}));
  const auto got = h.call("get_safe_mode_state");
  // Succeeds with no store registered yet, since the command-line option alone settles the answer.
  ASSERT_TRUE(got.ok) << got.value;
  // The page gets the keys in the command's order.
  EXPECT_EQ(got.value.dump(), R"({"active":true,"reason":"cli_forced","quarantinedPluginIds":[]})");

  EXPECT_FALSE(h.call("clear_safe_mode").ok);  // refused until the start registers the store
  h.app().manage(make_shared_store(store_with(dir, {})));
  const auto cleared = h.call("clear_safe_mode");
  ASSERT_TRUE(cleared.ok) << cleared.value;
  EXPECT_TRUE(cleared.value.is_null());
  // Fatal, because back() on an empty list is undefined.
  ASSERT_FALSE(h.app().emitted().empty());
  EXPECT_EQ(h.app().emitted().back().event, "plugin:safe_mode");
}

TEST(SafeModeReasons, WireTexts) {
  EXPECT_EQ(bj::safe_mode_payload(bj::SafeModeReason::user_enabled, true).dump(), R"({"reason":"user_enabled","active":true})");
  EXPECT_EQ(bj::reason_text(bj::SafeModeReason::auto_quarantine), "auto_quarantine");
  PluginStoreData d;
  EXPECT_EQ(bj::start_reason(false, d), bj::SafeModeReason::normal);
  // Without the boot-crash flag, an active safe mode counts as the user's own choice.
  d.safe_mode_active = true;
  EXPECT_EQ(bj::start_reason(false, d), bj::SafeModeReason::user_enabled);
}

}  // namespace
}  // namespace vorn::boot_test
