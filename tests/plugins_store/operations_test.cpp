// Store operations: decisions, changes, saves and their texts.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "plugin_store/plugin_store.hpp"
#include "test_support.hpp"

using namespace vorn::plugins;
namespace json = vorn::json;
using store_test::TempDir;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture for each test, so every test gets its own directory and store.
// dir is declared before store, so the store is destroyed first, while its directory still exists.
// The optional is needed because a store comes only from open(), which can fail and runs in SetUp.
class StoreOps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = PluginStore::open(dir.path());
    ASSERT_TRUE(s);
    store.emplace(std::move(*s));
  }
  // Puts an entry straight into the data and replaces an existing one with the same id. No save
  // happens, so a later saved() reports on the operation under test and not on this setup. Tests
  // keep the returned reference and read through it after store operations, which relies on those
  // operations editing the entry in place.
  ManagedPlugin& add(const std::string& id) {
    return store->data.plugins[id] = store_test::make_plugin(id, dir.plugins() / id);
  }
  // True when the operation since the last call wrote the file.
  bool saved() {
    const bool wrote = fs::exists(dir.registry());
    // Deleting the file resets the answer: the next call can find one only if something wrote it
    // in between. The data in memory is untouched.
    fs::remove(dir.registry());
    return wrote;
  }
  TempDir dir;
  std::optional<PluginStore> store;
};

// Both times are the same whole second and outcome is left unset, which marks the update as
// unfinished until a test gives it one.
UpdateRecord update(const std::string& tx, const std::string& plugin, std::int64_t started) {
  UpdateRecord r;
  r.tx_id = tx;
  r.plugin_id = plugin;
  r.to_version = "2";
  r.started_at = json::UtcTime{started, 0};
  r.updated_at = r.started_at;
  return r;
}

}  // namespace

// The rows peel off one cause at a time. The first is quarantined, disabled and waiting for a
// restart at once and reports only the quarantine; the next reports disabled, then the restart,
// then the load failure. The last row is healthy, enabled and active, and a leftover last_error of
// "old" does not block it.
TEST_F(StoreOps, BlockReasonPrecedence) {
  struct Case {
    PluginHealthStatus status;
    bool enabled;
    PluginActivation activation;
    std::optional<std::string> last_error;
    std::optional<PluginBlockKind> kind;
    const char* message;
  } cases[] = {
      {PluginHealthStatus::quarantined, false, PluginActivation::pending_restart, {}, PluginBlockKind::quarantined,
       "Plugin 'p' is quarantined"},
      {PluginHealthStatus::load_failed, false, PluginActivation::pending_restart, {}, PluginBlockKind::disabled,
       "Plugin 'p' is disabled"},
      {PluginHealthStatus::load_failed, true, PluginActivation::pending_restart, {}, PluginBlockKind::pending_restart,
       "Plugin 'p' requires a restart before use"},
      {PluginHealthStatus::load_failed, true, PluginActivation::active, {}, PluginBlockKind::failed,
       "Plugin 'p' failed to load"},
      {PluginHealthStatus::load_failed, true, PluginActivation::active, "dlopen: no such file",
       PluginBlockKind::failed, "Plugin 'p' failed to load: dlopen: no such file"},
      {PluginHealthStatus::healthy, true, PluginActivation::active, "old", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // A new entry per row keeps values of the previous row from leaking in.
    auto& p = add("p");
    p.health.status = c.status;
    p.enabled = c.enabled;
    p.activation = c.activation;
    p.health.last_error = c.last_error;
    auto r = store->block_reason("p");
    ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.message;
    if (r) {
      EXPECT_EQ(r->kind, *c.kind);
      EXPECT_EQ(r->message, c.message);
    }
  }
  // An unknown id has no block reason and is still not enabled, so the lack of a reason alone does
  // not mean a plugin can be used.
  EXPECT_FALSE(store->block_reason("absent"));
  EXPECT_FALSE(store->is_enabled("absent"));
  // The block kind is spelled with a hyphen, while the activation value in the document is
  // pending_restart with an underscore.
  EXPECT_EQ(json::enum_text(PluginBlockKind::pending_restart), "pending-restart");
}

TEST_F(StoreOps, IdNotInTheStore) {
  // Calls that answer a request about a named plugin fail on an unknown id. All five run before
  // the first check, as the list is built before the loop starts.
  for (auto r : {store->enable("x"), store->disable("x"), store->mark_pending_restart("x"), store->mark_active("x"),
                 store->clear_quarantine("x")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Plugin 'x' not found");
  }
  // Calls that record an event, and remove, succeed quietly on an unknown id. The check after the
  // loop shows that neither group wrote the file, and neither did opening the store.
  for (auto r : {store->quarantine("x", QuarantineReason::timeout, "m"), store->record_load_failure("x", "e"),
                 store->record_load_success("x"), store->record_extension_health("x", ExtensionHealth::loaded()),
                 store->remove("x")})
    EXPECT_TRUE(r);
  EXPECT_FALSE(saved());
  // The empty list also stands for an unknown plugin; it does not say that "a" was granted.
  EXPECT_TRUE(store->ungranted_permissions("x", {"a"}).empty());
  EXPECT_FALSE(store->latest_finished_update("x"));
}

TEST_F(StoreOps, HealthChanges) {
  auto& p = add("p");
  // One below the u32 maximum. The first quarantine reaches 4294967295 and the next two must stay
  // there; wrapping round would give 0 and then 1.
  p.health.failure_count = 4294967294u;
  ASSERT_TRUE(store->quarantine("p", QuarantineReason::runtime_panic, "boom"));
  EXPECT_TRUE(saved());
  ASSERT_TRUE(store->quarantine("p", QuarantineReason::timeout, "slow"));
  ASSERT_TRUE(store->quarantine("p", QuarantineReason::timeout, "slow"));
  // A reference into the stored entry, so the checks further down see the changes made by later
  // calls.
  const auto& h = store->get("p")->health;
  EXPECT_EQ(h.failure_count, 4294967295u);  // saturates
  EXPECT_EQ(h.status, PluginHealthStatus::quarantined);
  EXPECT_EQ(h.quarantine_reason, QuarantineReason::timeout);
  EXPECT_EQ(h.last_error, "slow");
  EXPECT_TRUE(h.quarantined_at);
  EXPECT_FALSE(store->is_enabled("p"));

  // Sets up the fields that clearing might touch. The call resets status, count, reason, error and
  // time and turns the plugin on again, but leaves activation and the extension state as they
  // were.
  p.activation = PluginActivation::pending_restart;
  p.enabled = false;
  p.health.extension = ExtensionHealth::loaded();
  ASSERT_TRUE(store->clear_quarantine("p"));
  EXPECT_EQ(h.status, PluginHealthStatus::healthy);
  EXPECT_EQ(h.failure_count, 0u);
  EXPECT_FALSE(h.quarantine_reason || h.last_error || h.quarantined_at);
  EXPECT_EQ(h.extension, ExtensionHealth::loaded());
  EXPECT_EQ(p.activation, PluginActivation::pending_restart);  // unchanged
  EXPECT_TRUE(p.enabled);

  ASSERT_TRUE(store->record_load_failure("p", "bad elf"));
  // The restart is reported, not "bad elf", because a pending restart outranks a load failure in
  // block_reason.
  EXPECT_EQ(store->block_reason("p")->message, "Plugin 'p' requires a restart before use");
  ASSERT_TRUE(store->record_load_success("p"));
  EXPECT_EQ(p.activation, PluginActivation::active);
  EXPECT_FALSE(h.last_error);
  EXPECT_TRUE(h.last_success_at);

  // The extension failure turns the status to load_failed, but its own text "ui broke" stays in
  // the extension field. The block message therefore shows the last_error that was already there.
  p.health.last_error = "kept";
  ASSERT_TRUE(store->record_extension_health("p", ExtensionHealth::failed("ui broke")));
  EXPECT_EQ(store->block_reason("p")->message, "Plugin 'p' failed to load: kept");
  ASSERT_TRUE(store->record_extension_health("p", ExtensionHealth::loaded()));
  EXPECT_EQ(h.status, PluginHealthStatus::load_failed);  // a loaded value leaves the status alone

  // The status is still load_failed from the step before, so mark_active has both a status and a
  // count of 3 to reset.
  p.health.quarantine_reason = QuarantineReason::boot_crash;
  p.health.failure_count = 3;
  ASSERT_TRUE(store->mark_active("p"));
  EXPECT_EQ(h.status, PluginHealthStatus::healthy);
  EXPECT_EQ(h.failure_count, 0u);
  EXPECT_TRUE(h.last_success_at);
}

TEST_F(StoreOps, RegisterKeepsOnlyEnabled) {
  // The old entry differs from a new one in enabled, health, permissions and date. After
  // registering again only enabled = false is carried over, so an update cannot silently turn on a
  // plugin the user had turned off.
  auto& old = add("p");
  old.enabled = false;
  old.health.status = PluginHealthStatus::quarantined;
  old.granted_permissions = {"net"};
  old.install_date = "old";
  // This directory must exist before registration: its presence is what fills paths.previous. The
  // "fresh" plugin below has none, and its field stays empty.
  fs::create_directories(dir.plugins() / "p" / ".previous" / "lib");
  PluginRegistration reg;
  reg.id = "p";
  reg.name = "P2";
  reg.version = "2.0.0";
  reg.directory = dir.plugins() / "p";
  reg.platform = "linux";
  reg.arch = "x64";
  reg.dependencies = {"vorn-server"};
  reg.granted_permissions = {"fs"};
  reg.plugin_api_version = 6;
  reg.source = PluginSource::marketplace;
  reg.marketplace = MarketplaceRef{"v1", "p"};
  ASSERT_TRUE(store->register_plugin(reg));
  EXPECT_TRUE(saved());
  const auto* p = store->get("p");
  EXPECT_FALSE(p->enabled);
  EXPECT_EQ(p->activation, PluginActivation::pending_restart);
  EXPECT_EQ(p->health, PluginHealth{});
  EXPECT_EQ(p->granted_permissions, std::vector<std::string>{"fs"});
  EXPECT_NE(p->install_date, "old");
  EXPECT_TRUE(p->install_date.ends_with("+00:00"));
  EXPECT_EQ(p->paths.previous, dir.plugins() / "p" / ".previous");
  reg.id = "fresh";
  reg.directory = dir.plugins() / "fresh";
  ASSERT_TRUE(store->register_plugin(reg));
  EXPECT_TRUE(store->get("fresh")->enabled);
  EXPECT_FALSE(store->get("fresh")->paths.previous);
}

// The 40 records start above the limit. Replacing t5 keeps its place and the size, with no
// trimming. Appending makes 41, so the first nine, t0 to t8, are dropped and t9 to t39 plus "new"
// give 32.
TEST_F(StoreOps, UpdateJournalIsTrimmedTo32OnAppendOnly) {
  for (int i = 0; i < 40; ++i) store->data.update_journal.push_back(update(fmt::format("t{}", i), "p", i));
  auto replaced = update("t5", "p", 99);
  ASSERT_TRUE(store->upsert_update_record(replaced));
  ASSERT_EQ(store->data.update_journal.size(), 40u);
  EXPECT_EQ(store->data.update_journal[5].started_at.seconds, 99);
  ASSERT_TRUE(store->upsert_update_record(update("new", "p", 100)));
  ASSERT_EQ(store->data.update_journal.size(), 32u);
  EXPECT_EQ(store->data.update_journal.front().tx_id, "t9");
  EXPECT_EQ(store->data.update_journal.back().tx_id, "new");
  EXPECT_TRUE(saved());
}

TEST_F(StoreOps, MarkRestartAttemptedIsStrictAndSavesOnlyOnChange) {
  // Nanoseconds are a parameter because the cut-off is compared to that precision.
  auto staged = [&](const std::string& tx, std::int64_t s, std::uint32_t ns) {
    auto r = update(tx, "p", s);
    r.started_at.nanos = ns;
    r.outcome = UpdateOutcome::staged_for_restart;
    store->data.update_journal.push_back(r);
  };
  // Against the cut-off 1000 s and 5 ns, equal is not earlier and stays unmarked; 4 ns is earlier
  // and is marked. "later" has 0 ns but a larger second, so comparing nanoseconds alone would
  // wrongly mark it. "applied" is old enough but is not staged for a restart.
  staged("equal", 1000, 5);
  staged("earlier", 1000, 4);
  staged("later", 1001, 0);
  auto other = update("applied", "p", 1);
  other.outcome = UpdateOutcome::applied;
  store->data.update_journal.push_back(other);
  ASSERT_TRUE(store->mark_restart_attempted(json::UtcTime{1000, 5}));
  EXPECT_TRUE(saved());
  const auto& j = store->data.update_journal;
  EXPECT_FALSE(j[0].restart_attempted);
  EXPECT_TRUE(j[1].restart_attempted);
  EXPECT_FALSE(j[2].restart_attempted);
  EXPECT_FALSE(j[3].restart_attempted);
  // The same call finds its only match already marked. The saved() above removed the file, so this
  // checks the second call alone.
  ASSERT_TRUE(store->mark_restart_attempted(json::UtcTime{1000, 5}));
  EXPECT_FALSE(saved());
}

TEST_F(StoreOps, PromoteListAndLookups) {
  // With nothing to promote the call succeeds with an empty list and leaves the disk alone.
  auto promoted = store->promote_pending_restart();
  ASSERT_TRUE(promoted);
  EXPECT_TRUE(promoted->empty());
  EXPECT_FALSE(saved());

  add("quillrun");
  add("vorn-server");
  add("b-dep").dependencies = {"c-base"};
  add("c-base");
  add("disabled").enabled = false;
  add("quarantined").health.status = PluginHealthStatus::quarantined;
  add("failed").health.status = PluginHealthStatus::load_failed;
  add("pending").activation = PluginActivation::pending_restart;
  // Disabled, quarantined and pending plugins are left out, but a failed one stays listed. The
  // rest are sorted by id except where a dependency must come first: c-base before b-dep, and
  // vorn-server before quillrun.
  EXPECT_EQ(store->list(), (std::vector<std::string>{"c-base", "b-dep", "failed", "vorn-server", "quillrun"}));

  promoted = store->promote_pending_restart();
  ASSERT_TRUE(promoted);
  EXPECT_EQ(*promoted, std::vector<std::string>{"pending"});
  EXPECT_TRUE(saved());

  store->data.plugins["b-dep"].granted_permissions = {"b"};
  // The answer keeps the order and the repeats of the request; only the granted "b" is dropped.
  EXPECT_EQ(store->ungranted_permissions("b-dep", {"a", "b", "a"}), (std::vector<std::string>{"a", "a"}));

  auto a = update("1", "b-dep", 1);
  a.outcome = UpdateOutcome::failed;
  auto b = update("2", "b-dep", 2);
  b.outcome = UpdateOutcome::applied;
  // Record 3 is newer but has no outcome, and 4 belongs to another plugin. That leaves 1 and 2, of
  // which 2 is the later.
  store->data.update_journal = {a, b, update("3", "b-dep", 3), update("4", "other", 4)};
  EXPECT_EQ(store->latest_finished_update("b-dep")->tx_id, "2");
}

TEST_F(StoreOps, RemoveDeletesOnlyThePluginsOwnDirectory) {
  // A plugin whose directory is gone: the entry goes, the store saves.
  add("gone");
  ASSERT_TRUE(store->remove("gone"));
  EXPECT_FALSE(store->get("gone"));
  EXPECT_TRUE(saved());

  store_test::write_file(dir.plugins() / "real" / "plugin.so", "x");
  add("real");
  ASSERT_TRUE(store->remove("real"));
  EXPECT_FALSE(fs::exists(dir.plugins() / "real"));

  // A developer's plugin linked into the folder: only the link goes.
  store_test::write_file(dir.path() / "src-tree" / "main.cpp", "int main(){}");
  fs::create_directory_symlink(dir.path() / "src-tree", dir.plugins() / "linked");
  add("linked").paths.active = dir.plugins() / "linked" / "";  // a trailing separator must not follow the link
  ASSERT_TRUE(store->remove("linked"));
  // symlink_status looks at the link itself, where a plain exists would follow it to the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.plugins() / "linked")));
  EXPECT_TRUE(fs::exists(dir.path() / "src-tree" / "main.cpp"));

  // Paths that are not an entry directly inside the plugins directory.
  store_test::write_file(dir.path() / "elsewhere" / "f", "x");
  store_test::write_file(dir.plugins() / "a" / "b" / "f", "x");
  // The last three all name the plugins directory itself, two of them through dots. Deleting it
  // would take every plugin along, so the spelling of a path must not get round the check.
  for (const fs::path& target : {dir.path() / "elsewhere", dir.plugins() / "a" / "b", dir.plugins(),
                                 dir.plugins() / "a" / "..", dir.plugins() / "." }) {
    add("bad").paths.active = target;
    auto r = store->remove("bad");
    ASSERT_FALSE(r) << target;
    EXPECT_TRUE(r.error().starts_with("Failed to remove plugin files: refusing to delete")) << r.error();
    // A refused removal keeps the entry, so the store still lists what is on disk.
    EXPECT_TRUE(store->get("bad"));
  }
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "f"));
  EXPECT_TRUE(fs::exists(dir.plugins() / "a" / "b" / "f"));

  add("bundled").source = PluginSource::bundled;
  auto r = store->remove("bundled");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Plugin 'bundled' is bundled with this build and cannot be uninstalled");
}

TEST_F(StoreOps, BootJournalBeginAndBootId) {
  store->data.boot_journal.status = BootStatus::complete;
  store->data.boot_journal.entries.push_back({"p", "plugin:loaded", {}});
  store->data.boot_journal.begin();
  EXPECT_EQ(store->data.boot_journal.status, BootStatus::in_progress);
  EXPECT_EQ(store->data.boot_journal.host_phase, HostPhase::host_setup);
  EXPECT_TRUE(store->data.boot_journal.entries.empty());
  // begin() changes only the journal in memory and writes nothing by itself.
  EXPECT_FALSE(saved());
  const std::string id = new_boot_id();
  const auto dash = id.find('-');
  ASSERT_NE(dash, std::string::npos);
  // The id ends in the process id, so two processes differ even if their first parts match.
  // Splitting at the first dash works only while the first part has none.
  EXPECT_EQ(id.substr(dash + 1), std::to_string(::getpid()));
  EXPECT_GE(id.substr(0, dash).size(), 13u);
}
