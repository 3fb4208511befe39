// The plugin context: directory layout and ensure rules, the capability
// registry, the dispatcher slot and plugin-id checks of the install dir.

#include <gtest/gtest.h>

#include <fstream>

#include "events/bus.hpp"
#include "plugin_host/context.hpp"
#include "plugin_host/lifecycle/unload.hpp"
#include "plugin_store/plugin_id.hpp"
#include "tests/plugins/support.hpp"

namespace vorn::plugins {
namespace {

namespace fs = std::filesystem;
using plugin_api::CapabilityKind;
using plugin_api::PluginCapabilityInfo;

TEST(PluginContextTest, LayoutAndEnsureRules) {
  test::TempDir base;
  auto root = test::root_context(base.path());
  EXPECT_FALSE(root.is_scoped());
  // A context without a plugin has no data directory of its own, so the call is refused with the
  // not-scoped text.
  EXPECT_EQ(root.ensure_data_dir().error().text(), std::string(kNotScopedText));
  fs::create_directories(base.path() / "data");
  // The shared data directory now exists and the call still fails, so the refusal depends on the
  // missing scope and not on the disk.
  EXPECT_EQ(root.ensure_data_dir().error().kind(), plugin_api::PluginHostError::Kind::Context);
  EXPECT_EQ(root.ensure_dirs().error().text(), std::string(kNotScopedText));

  // Scoping puts the plugin id under each of the four base directories, while plugins_dir and
  // app_data_dir stay those of the root.
  auto p = PluginContext::for_plugin(root, "p");
  EXPECT_EQ(p.config_dir(), base.path() / "plugins" / "p");
  EXPECT_EQ(p.data_dir(), base.path() / "data" / "p");
  EXPECT_EQ(p.cache_dir(), base.path() / "cache" / "p");
  EXPECT_EQ(p.temp_dir(), base.path() / "temp" / "p");
  EXPECT_EQ(p.plugins_dir(), base.path() / "plugins");
  EXPECT_EQ(p.app_data_dir(), base.path());
  ASSERT_TRUE(p.ensure_dirs());
  for (const char* d : {"plugins/p", "data/p", "cache/p", "temp/p"}) EXPECT_TRUE(fs::is_directory(base.path() / d));
  EXPECT_TRUE(p.ensure_dirs());  // existing directories are fine
}

TEST(PluginContextTest, EnsureDirsStopsAtTheFirstFailure) {
  test::TempDir base;
  // A regular file takes the name of the data directory, so data/p cannot be created beneath it.
  // The temporary stream closes at the end of the statement, so the file is in place before
  // ensure_dirs runs.
  std::ofstream(base.path() / "data") << "a file";
  auto p = PluginContext::for_plugin(test::root_context(base.path()), "p");
  auto r = p.ensure_dirs();
  ASSERT_FALSE(r);
  // Only the text up to the colon is compared; the failing path in it shows which step stopped the
  // call.
  EXPECT_TRUE(r.error().text().starts_with("Failed to create plugin data dir at " + (base.path() / "data" / "p").string() +
                                           ": "))
      << r.error().text();
  // The order shows in what is left: plugins/p was made before the failure and is not rolled back,
  // while cache and temp were never reached.
  EXPECT_TRUE(fs::is_directory(base.path() / "plugins" / "p"));
  EXPECT_FALSE(fs::exists(base.path() / "cache"));
  EXPECT_FALSE(fs::exists(base.path() / "temp"));
}

TEST(PluginContextTest, CapabilitiesAndDispatcherSlot) {
  test::TempDir base;
  auto root = test::root_context(base.path());
  auto a = PluginContext::for_plugin(root, "a");
  // The id "a-b" begins with "a", so clearing by prefix instead of by whole id would remove its
  // entry too.
  auto ab = PluginContext::for_plugin(root, "a-b");
  a.register_capability({"a", "one", std::nullopt, CapabilityKind::Player});
  // Same plugin and same kind as the line before, so this replaces "one" with "two": three
  // registrations leave two entries.
  a.register_capability({"a", "two", std::nullopt, CapabilityKind::Player});
  ab.register_capability({"a-b", "three", "d", CapabilityKind::Player});
  auto entries = root.services().capabilities->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label, "two");
  EXPECT_EQ(a.find_capability(CapabilityKind::Player)->label, "two");
  EXPECT_EQ(a.find_capability(CapabilityKind::MediaServer), std::nullopt);
  // Clears through the registry that root holds, which is also where both scoped contexts
  // registered.
  clear_plugin_capabilities(*root.services().capabilities, "a");
  entries = root.services().capabilities->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].plugin_id, "a-b");

  EXPECT_EQ(a.dispatcher(), nullptr);
  // Both contexts hold the same slot, which is still empty, hence the null dispatcher above.
  EXPECT_EQ(a.dispatcher_slot(), root.dispatcher_slot());
  EXPECT_EQ(a.app_handle().as<void>("vorn::shell::AppHandle"), nullptr);  // none given
}

TEST(PluginContextTest, CreatePluginDirsAndInstallDir) {
  test::TempDir base;
  ASSERT_TRUE(create_plugin_dirs(base.path()));
  for (const char* d : {"plugins", "data", "cache", "temp"}) EXPECT_TRUE(fs::is_directory(base.path() / d));
  auto app = test::headless_app(base.path());
  EXPECT_EQ(*plugin_install_dir(*app, "quillrun"), base.path() / "plugins" / "quillrun");
  // The id is checked before a path is built from it, and an upper-case letter is enough for a
  // refusal. plugin_dir below takes the base path directly and returns a plain path.
  EXPECT_EQ(plugin_install_dir(*app, "Bad").error(), "Invalid plugin id: 'Bad'");
  EXPECT_EQ(plugin_dir(base.path(), "x"), base.path() / "plugins" / "x");
  auto ctx = PluginContext::for_plugin(test::root_context(base.path(), app), "x");
  // The handle gives back the very app pointer it was made from when asked with the matching type
  // name.
  EXPECT_EQ(ctx.app_handle().as<shell::AppHandle>("vorn::shell::AppHandle"), app.get());
}

TEST(PluginContextTest, ContextFromAppSubscriptionsAndFinishUnload) {
  test::TempDir base;
  auto app = test::headless_app(base.path());
  auto bus = std::make_shared<events::EventBus>(*app);
  // Bus, registry and slot are handed to the app before the context is built from it. The checks
  // below expect the context to use these same objects, not copies.
  app->manage(bus);
  app->manage(std::make_shared<CapabilityRegistry>());
  app->manage(std::make_shared<plugin_api::DispatcherSlot>());
  auto root = plugin_context_from_app(app);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->app_data_dir(), base.path());
  EXPECT_EQ(root->event_bus(), bus);
  EXPECT_EQ(root->dispatcher_slot(), app->try_state<plugin_api::DispatcherSlot>());

  auto p = PluginContext::for_plugin(*root, "p");
  int calls = 0;
  // The counter is a plain int read right after emit, so the test relies on handlers having run by
  // the time emit returns.
  auto handler = [&](const plugin_api::JsonValue&) -> std::expected<void, std::string> {
    ++calls;
    return {};
  };
  p.subscribe_event("tick", handler);
  root->subscribe_event("tick", handler);  // unowned: stays after the unload
  // Goes in through the plugin's context and is looked up later through the app, which ties the
  // two to one registry.
  p.register_capability({"p", std::nullopt, std::nullopt, CapabilityKind::DownloadProvider});
  p.event_bus()->emit("tick", "{}");
  EXPECT_EQ(calls, 2);

  lifecycle::finish_unload(app, "p");
  // One unload call drops both things the plugin owned: its handler, leaving one of two, and its
  // only capability, leaving none.
  EXPECT_EQ(bus->handler_count("tick"), 1u);
  EXPECT_EQ(app->try_state<CapabilityRegistry>()->entries().size(), 0u);
  lifecycle::finish_unload(nullptr, "p");  // only warns
}

}  // namespace
}  // namespace vorn::plugins
