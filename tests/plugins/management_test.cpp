// The management, health, quarantine-clearing and extension-file commands,
// the rollback on disk with its repair after a crash at each rename, as
// tables of scenarios over installed test plugins.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "forwarding_app.hpp"
#include "plugin_host/commands/extensions_fs.hpp"
#include "plugin_host/commands/health.hpp"
#include "plugin_host/commands/management.hpp"
#include "install/packaging.hpp"
#include "tests/plugins/ops_fixture.hpp"

namespace vorn::plugins::commands {
namespace {

namespace fs = std::filesystem;
using plugin_api::JsonValue;

// Flattens both outcomes into one comparable string: a success becomes compact JSON, so an empty
// reply reads null and a string reply keeps its quotes, while an error is its bare text.
std::string text(const Result<JsonValue, std::string>& r) { return r ? r->dump() : r.error(); }

using test_support::EmitFailingApp;

class ManagementTest : public test::PluginOpsFixture {};

TEST_F(ManagementTest, ManagementScenarios) {
  install("good", "good", "1.0.0", std::nullopt, PluginSource::bundled);
  load("good");
  // A bundled plugin is refused before anything is unloaded.
  EXPECT_EQ(text(rt.run(uninstall_plugin(store, reg, "good", *app))),
            "Plugin 'good' is bundled with this build and cannot be uninstalled");
  EXPECT_TRUE(loaded("good"));

  // An id the store does not know: its leftover directory goes, a linked
  // one as a link (the tree it points to stays).
  test::TempDir source;
  std::ofstream(source.path() / "keep.txt") << "source";
  fs::create_directories(base.path() / "plugins");
  fs::create_directory_symlink(source.path(), plugin_dir("linked"));
  EXPECT_EQ(text(rt.run(uninstall_plugin(store, reg, "linked", *app))), "null");
  // symlink_status looks at the link itself. A plain exists would follow it and also report a
  // dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(plugin_dir("linked"))));
  EXPECT_TRUE(fs::exists(source.path() / "keep.txt"));
  EXPECT_EQ(events("plugin:state_changed").back(), R"({"event":"uninstalled","plugin_id":"linked"})");

  // Enabling a plugin whose library is missing: enabled, pending restart,
  // load failed, no event.
  install("broken", "good", "1.0.0");
  fs::remove(plugin_dir("broken") / "plugin.so");
  {
    // The guard ends with this block, before enable_plugin is run on the same store.
    auto g = store->lock();
    ASSERT_TRUE((*g)->disable("broken"));
  }
  // Earlier steps have already sent events of this kind, so the check for no new event compares
  // counts.
  const auto before = events("plugin:state_changed").size();
  const std::string no_library = "No library found in install directory for plugin 'broken' (" +
                                 plugin_dir("broken").string() + ")";
  EXPECT_EQ(text(rt.run(enable_plugin(store, reg, "broken", *app))),
            "Plugin 'broken' was enabled in the store but failed to load: " + no_library);
  const auto broken = entry("broken");
  EXPECT_TRUE(broken.enabled);
  EXPECT_EQ(broken.activation, PluginActivation::pending_restart);
  EXPECT_EQ(broken.health.status, PluginHealthStatus::load_failed);
  EXPECT_EQ(broken.health.last_error, no_library);
  EXPECT_EQ(events("plugin:state_changed").size(), before);

  // Loading a loaded plugin hot-reloads it.
  app->clear_emitted();
  EXPECT_EQ(text(rt.run(load_plugin(store, reg, "good", *app))), "null");
  EXPECT_EQ(events("plugin:state_changed"), (std::vector<std::string>{R"({"event":"loaded","plugin_id":"good"})"}));
  ASSERT_EQ(events("plugin:reloaded").size(), 1u);
  // A find result of 0 means the payload starts with this text; the rest of the manifest is left
  // open.
  EXPECT_EQ(events("plugin:reloaded")[0].find(R"({"plugin_id":"good","manifest":{"id":"good")"), 0u);
  EXPECT_EQ(events("plugin:reloaded")[0].find("tx_id"), std::string::npos);
  // The old instance was shut down exactly once on the way, and the call after this reaches the
  // one that replaced it.
  EXPECT_EQ(plugin_log.count("shutdown"), 1);
  EXPECT_EQ(text(invoke("good", "echo", 1)), R"({"echo":1})");

  // An event that cannot be sent: the work is done, the reply says so.
  auto failing = std::make_shared<EmitFailingApp>(app, "plugin:state_changed");
  EXPECT_EQ(text(rt.run(unload_plugin(reg, "good", *failing))), "Failed to emit event: event channel closed");
  // The unload stands although the reply was an error, so a caller cannot take that error to mean
  // the plugin is still loaded.
  EXPECT_FALSE(loaded("good"));

  // Ids are checked before anything else.
  EXPECT_EQ(text(rt.run(disable_plugin(store, reg, "Bad_Id", *app))), "Invalid plugin id: 'Bad_Id'");
}

TEST_F(ManagementTest, UserRollbackAndRollbackWithoutPrevious) {
  // Version 2 is installed as the active payload, with the versioned-v1 library kept as the
  // previous one.
  install("versioned", "versioned-v2", "2.0.0", "versioned-v1");
  load("versioned");
  app->clear_emitted();
  EXPECT_EQ(text(rt.run(rollback_plugin(store, reg, "versioned", *app))), "null");
  // Asks the running code for its version. The store's record is checked separately below, as
  // either could change without the other.
  EXPECT_EQ(text(invoke("versioned", "version")), R"({"version":"1.0.0"})");
  EXPECT_EQ(events("plugin:state_changed").back(), R"({"event":"rolled_back","plugin_id":"versioned"})");
  EXPECT_NE(events("plugin:incident").back().find(R"("detail":"User rollback to .previous/")"), std::string::npos);
  EXPECT_EQ(entry("versioned").version, "1.0.0");
  // Nothing is kept to go back to: the plugin is unloaded and stays so.
  EXPECT_EQ(text(rt.run(rollback_plugin(store, reg, "versioned", *app))),
            "No previous version available to roll back to");
  // The first rollback used up the kept version and did not keep 2.0.0 in its place, so the second
  // had nothing to restore. It had unloaded the plugin all the same.
  EXPECT_FALSE(loaded("versioned"));
  EXPECT_EQ(text(rt.run(rollback_plugin(store, reg, "absent", *app))), "Plugin 'absent' not found");
}

TEST_F(ManagementTest, HealthRecords) {
  install("good", "good", "1.0.0");
  install("versioned", "versioned-v1", "1.0.0");
  fs::create_directories(plugin_dir("versioned") / ".previous");  // empty: no previous payload
  load("good");
  {
    auto g = store->lock();
    auto& plugins = (*g)->data.plugins;
    // Fixed times make the exact JSON comparisons below possible. The quarter second here checks
    // that a fraction survives as .250.
    plugins["good"].health.last_success_at = *json::parse_rfc3339("2026-01-02T03:04:05.250Z");
    ASSERT_TRUE((*g)->quarantine("versioned", QuarantineReason::timeout, "slow"));
    // Written after quarantine(), so that no time set by that call can replace the fixed one.
    plugins["versioned"].health.quarantined_at = *json::parse_rfc3339("2026-01-02T03:04:05Z");
    // The plugin is now both quarantined and disabled; the record below must still give its
    // readiness as quarantined.
    ASSERT_TRUE((*g)->disable("versioned"));
  }
  auto good = rt.run(get_plugin_health(store, reg, "good"));
  EXPECT_EQ(text(good),
            R"({"id":"good","status":"healthy","extension":{"state":"not_bundled"},"failureCount":0,)"
            R"("quarantineReason":null,"lastError":null,"lastSuccessAt":"2026-01-02T03:04:05.250+00:00",)"
            R"("quarantinedAt":null,"activation":"active","readiness":"ready","hasPrevious":false,)"
            R"("isLoaded":true,"loadedVersion":"1.0.0"})");
  // For a plugin that is not loaded the loadedVersion key is left out, whereas other empty fields
  // are written as null. A time in whole seconds gets no fraction, and the empty .previous folder
  // counts as no previous version.
  EXPECT_EQ(text(rt.run(get_plugin_health(store, reg, "versioned"))),
            R"({"id":"versioned","status":"quarantined","extension":{"state":"not_bundled"},"failureCount":1,)"
            R"("quarantineReason":"timeout","lastError":"slow","lastSuccessAt":null,)"
            R"("quarantinedAt":"2026-01-02T03:04:05+00:00","activation":"active","readiness":"quarantined",)"
            R"("hasPrevious":false,"isLoaded":false})");
  EXPECT_EQ(rt.run(get_all_plugin_health(store, reg))->size(), 2u);
  // Lowercase letters are fine in an id, as in good, so only the length of 65 can be the reason
  // for the refusal.
  EXPECT_EQ(text(rt.run(get_plugin_health(store, reg, std::string(65, 'a')))),
            "Invalid plugin id: '" + std::string(65, 'a') + "'");
  EXPECT_EQ(text(rt.run(get_plugin_health(store, reg, "absent"))), "Plugin 'absent' not found");

  // The readiness rule, first match wins.
  struct Row {
    bool enabled;
    PluginActivation activation;
    PluginHealthStatus status;
    PluginReadiness readiness;
  };
  using A = PluginActivation;
  using H = PluginHealthStatus;
  using R = PluginReadiness;
  // Most rows also fit a later rule, which fixes the order: quarantined, disabled, pending
  // restart, failed, ready. The first row is disabled too but reads quarantined; the third has
  // load_failed but reads pending_restart because that is asked first.
  for (const Row& row : {Row{false, A::active, H::quarantined, R::quarantined}, Row{false, A::pending_restart, H::healthy, R::disabled},
                         Row{true, A::pending_restart, H::load_failed, R::pending_restart},
                         Row{true, A::active, H::load_failed, R::failed}, Row{true, A::active, H::healthy, R::ready}}) {
    ManagedPlugin p;
    p.enabled = row.enabled;
    p.activation = row.activation;
    p.health.status = row.status;
    EXPECT_EQ(plugin_readiness(p), row.readiness);
  }

  // The installed list: stored version, loaded version only when loaded.
  auto list = rt.run(list_installed_plugins(store, reg));
  ASSERT_TRUE(list);
  for (const auto& item : *list) {
    // Tests that the key is present exactly for good, the one plugin loaded here; versioned must
    // not carry it at all.
    EXPECT_EQ(item.contains("loadedVersion"), item["id"] == "good") << item.dump();
  }

  // The interface's report on the extension code.
  EXPECT_EQ(text(report_extension_health(store, "good", false, std::nullopt)), "null");
  // A failed extension report changes the health of the whole plugin, not just the extension part.
  // As no message was given, the record below shows a default one.
  EXPECT_EQ(entry("good").health.status, PluginHealthStatus::load_failed);
  EXPECT_EQ(rt.run(get_plugin_health(store, reg, "good"))->at("extension").dump(),
            R"({"state":"failed","message":"Extension failed to load"})");
  EXPECT_EQ(text(report_extension_health(store, "-x", true, std::nullopt)), "Invalid plugin id: '-x'");
  EXPECT_EQ(text(is_plugin_enabled(store, "versioned")), "false");
  // An id the store does not know counts as not enabled and is no error, unlike in the health
  // command.
  EXPECT_EQ(text(is_plugin_enabled(store, "absent")), "false");
}

TEST_F(ManagementTest, ClearingAQuarantine) {
  install("good", "good", "1.0.0");
  install("versioned", "versioned-v1", "1.0.0");
  load("good");
  (void)strikes->record_panic("good");
  (void)strikes->record_timeout("versioned");
  {
    auto g = store->lock();
    ASSERT_TRUE((*g)->quarantine("good", QuarantineReason::runtime_panic, "p"));
    ASSERT_TRUE((*g)->quarantine("versioned", QuarantineReason::timeout, "t"));
    // Disabled as well, so that the enabled flag checked after the clearing can only come from the
    // clearing itself.
    ASSERT_TRUE((*g)->disable("versioned"));
  }
  // Loaded: reset, hot reload, reloaded true.
  EXPECT_EQ(text(rt.run(clear_plugin_quarantine(reg, store, "good", app))), "null");
  EXPECT_EQ(events("plugin:state_changed").back(), R"({"event":"quarantine_cleared","plugin_id":"good","reloaded":true})");
  // The strike count goes back to zero along with the stored health, so an old panic no longer
  // counts against the plugin.
  EXPECT_EQ(strikes->panic_count("good"), 0u);
  EXPECT_EQ(entry("good").health.status, PluginHealthStatus::healthy);
  EXPECT_EQ(text(invoke("good", "echo", 2)), R"({"echo":2})");

  // Not loaded: the reload fails, the plugin waits for the next start.
  EXPECT_EQ(text(rt.run(clear_plugin_quarantine(reg, store, "versioned", app))), "null");
  // A failed reload does not fail the command: the reply is null and the reason travels in the
  // event as reload_error.
  EXPECT_EQ(events("plugin:state_changed").back(),
            R"({"event":"quarantine_cleared","plugin_id":"versioned","reloaded":false,)"
            R"("reload_error":"Plugin 'versioned' is not loaded or is a static plugin"})");
  const auto v = entry("versioned");
  EXPECT_TRUE(v.enabled);
  EXPECT_EQ(v.health.status, PluginHealthStatus::healthy);
  EXPECT_EQ(v.activation, PluginActivation::pending_restart);
  EXPECT_EQ(strikes->timeout_count("versioned"), 0u);

  // Counted first, to show that the refused clearing of an unknown id sends nothing.
  const auto sent = events("plugin:state_changed").size();
  EXPECT_EQ(text(rt.run(clear_plugin_quarantine(reg, store, "absent", app))), "Plugin 'absent' not found");
  EXPECT_EQ(events("plugin:state_changed").size(), sent);
}

TEST_F(ManagementTest, ExtensionFilesStayInsideThePluginDirectory) {
  install("good", "good", "1.0.0");
  const fs::path dir = plugin_dir("good");
  fs::create_directories(dir / "i18n" / "en");
  std::ofstream(dir / "i18n" / "en" / "common.json") << R"({"hi":"Hello"})";
  fs::create_directories(dir / "typescript" / "dist");
  std::ofstream(dir / "typescript" / "dist" / "index.mjs") << "export const x = 1;";
  std::ofstream(base.path() / "outside.json") << "secret";
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did not
  // refuse it could hang here. The second one does the same for translations.
  ASSERT_EQ(::mkfifo((dir / "fifo.mjs").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "i18n" / "en" / "fifo.json").c_str(), 0600), 0);

  // The file's content comes back as one JSON string and is not parsed, hence the escaped quotes.
  EXPECT_EQ(text(read_plugin_translation("good", "i18n", "en", "common", *app)), R"("{\"hi\":\"Hello\"}")");
  EXPECT_EQ(text(read_plugin_extension_code("good", "typescript/dist/index.mjs", *app)), R"("export const x = 1;")");

  const std::string missing = "Translation not found: good/en/";
  struct Row {
    std::string translations_path, locale, ns;
  };
  // Each row spoils one part: an absolute folder, a locale or namespace that climbs out, an
  // embedded NUL, a FIFO. The length 8 is needed to keep the NUL and the x after it; without it
  // the string would end as the valid name common.
  for (const Row& row : {Row{"/etc", "en", "common"}, Row{"i18n", "..", "common"}, Row{"i18n", "en", "../../../outside"},
                         Row{"i18n", "en", std::string("common\0x", 8)}, Row{"i18n", "en", "fifo"}}) {
    auto r = read_plugin_translation("good", row.translations_path, row.locale, row.ns, *app);
    ASSERT_FALSE(r) << row.ns;
    EXPECT_TRUE(r.error().starts_with("Translation not found: good/")) << r.error();
  }
  // The second entry climbs to outside.json, which does exist, so only the path rule can refuse
  // it. In the third, 25 characters of a real path are followed by a NUL and .txt, 30 in all; a C
  // file call would stop at the NUL and open index.mjs.
  for (const std::string& entry : {std::string("/etc/passwd"), std::string("../../outside.json"),
                                  std::string("typescript/dist/index.mjs\0.txt", 30), std::string("fifo.mjs")}) {
    auto r = read_plugin_extension_code("good", entry, *app);
    ASSERT_FALSE(r) << entry;
    EXPECT_TRUE(r.error().starts_with("Failed to read plugin extension: ")) << r.error();
  }
  // The id is judged before the path: x does not exist either, but the reply is about the id.
  EXPECT_EQ(text(read_plugin_extension_code("Good", "x", *app)), "Invalid plugin id: 'Good'");
}

// A child stopped right after each step of rollback_install; the repair at
// the next start leaves the previous payload live and nothing behind.
TEST(RollbackCrash, RepairAfterEachRenameLeavesThePreviousPayloadLive) {
  // The fast style forks in place, so the child shares the folder prepared below and the value of
  // stop_at. The threadsafe style would run the test again from its start, with a folder of its
  // own.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child works on this test's directory
  using packaging::SwapPoint;
  for (SwapPoint point : {SwapPoint::rollback_archived, SwapPoint::rollback_restored,
                          SwapPoint::rollback_discarded}) {
    test::TempDir plugins;
    const fs::path d = plugins.path() / "versioned";
    fs::create_directories(d / ".previous");
    fs::copy_file(test::variant("versioned-v2"), d / "plugin.so");
    fs::copy_file(test::variant("versioned-v1"), d / ".previous" / "plugin.so");
    // The word in settings.json tells which payload is live afterwards: v2 is the active one, v1
    // the one to return to.
    std::ofstream(d / "settings.json") << "v2";
    std::ofstream(d / ".previous" / "settings.json") << "v1";
    // Static because the hook's lambda captures nothing and so cannot read a local. It is assigned
    // separately, as a static initializer would run only in the first pass.
    static SwapPoint stop_at;
    stop_at = point;
    EXPECT_EXIT(
        {
          packaging::set_swap_hook([](SwapPoint p) {
            // _Exit runs no destructors or exit handlers, so the child stops as in a crash and
            // leaves the parent's temporary folder alone. If the point is never reached, the child
            // exits with 1 and the expectation fails.
            if (p == stop_at) std::_Exit(0);
          });
          (void)packaging::rollback_install(d);
          std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "");
    // Runs in the parent, where the hook was never set. It takes the plugins folder and the id
    // because leftovers can also lie beside the plugin's own directory, as versioned.prev does.
    ASSERT_TRUE(packaging::finish_interrupted_swap(plugins.path(), "versioned")) << static_cast<int>(point);
    std::ifstream settings(d / "settings.json");
    std::string content;
    settings >> content;
    // The same answer for all three points: the repair finishes the rollback and does not go back
    // to v2, however early the child stopped.
    EXPECT_EQ(content, "v1") << static_cast<int>(point);
    EXPECT_TRUE(fs::exists(d / "plugin.so"));
    EXPECT_FALSE(fs::exists(d / ".previous"));
    EXPECT_FALSE(fs::exists(d / ".rollback-discard"));
    EXPECT_FALSE(fs::exists(plugins.path() / "versioned.prev"));
  }
}

}  // namespace
}  // namespace vorn::plugins::commands
