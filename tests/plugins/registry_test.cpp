// The registry's tables: routes by exact prefix, in-flight tokens, parking,
// lifecycle locks, static plugins and session strikes.

#include <gtest/gtest.h>

#include <limits>

#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::plugins::registry {
namespace {

namespace api = plugin_api;

// A plugin compiled into the test binary, so the registry can be exercised without opening a
// library. Its id is its only switch: "throws" makes post_init() fail.
class InTestPlugin final : public api::Plugin {
 public:
  // The counter is borrowed and must outlive the shutdown calls that reach it; null means they are
  // not counted.
  explicit InTestPlugin(std::string id, int* shutdowns = nullptr) : id_(std::move(id)), shutdowns_(shutdowns) {}
  std::string metadata() const override {
    // The id is spliced in unescaped, so a quote or backslash in it would break the JSON.
    return R"({"id":")" + id_ + R"(","name":"N","version":"3","description":"","author":""})";
  }
  api::PluginResult<void> initialize(std::unique_ptr<api::PluginHostContext>) override { return {}; }
  api::PluginResult<void> post_init() override {
    // Thrown rather than returned, so the registry has to turn an exception into a failed outcome
    // that carries this message.
    if (id_ == "throws") throw std::runtime_error("post boom");
    return {};
  }
  api::PluginResult<void> shutdown() override {
    // Counts first and then fails, so a test can see that one plugin's error does not keep
    // shutdown_all() from reaching the next.
    if (shutdowns_) ++*shutdowns_;
    return std::unexpected(api::PluginError::plugin("no"));
  }
  std::vector<api::PluginCommand> commands() override {
    return {api::PluginCommand::sync("x", [](const std::string&) { return api::PluginResult<std::string>("1"); }),
            api::PluginCommand::sync("y", [](const std::string&) { return api::PluginResult<std::string>("2"); })};
  }

 private:
  std::string id_;
  int* shutdowns_;
};

void add(PluginRegistry& reg, const std::string& id, bool statically_linked = false, int* shutdowns = nullptr) {
  auto plugin = std::make_unique<InTestPlugin>(id, shutdowns);
  // Taken before the plugin is moved into its instance, after which the pointer here is null.
  auto commands = plugin->commands();
  RegisteredPlugin record;
  record.id = id;
  // Set for static plugins too, so a missing path in a test is the registry's answer and not an
  // empty field.
  record.library_path = "/lib/" + id + "/plugin.so";
  record.statically_linked = statically_linked;
  record.instance = std::make_shared<LockedInstance>(std::make_unique<PluginInstance>(std::move(plugin)));
  // A failed ASSERT leaves only this helper; the calling test runs on without the plugin.
  ASSERT_TRUE(reg.register_plugin(std::move(record), std::move(commands)));
}

TEST(Registry, RoutesOfOnePluginAreItsExactPrefix) {
  PluginRegistry reg(SessionStrikes::create());
  add(reg, "a");
  // "a" is a leading part of "a-b", so matching on "plugin:a" would take both plugins' routes; the
  // closing colon in "plugin:a:" keeps them apart.
  add(reg, "a-b");
  EXPECT_EQ(reg.list_plugin_commands("a"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(reg.list_plugin_commands("nobody").empty());
  auto removed = reg.remove_plugin_from_registry("a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, "a");
  EXPECT_FALSE(reg.acquire_command_route("plugin:a:x"));
  EXPECT_TRUE(reg.acquire_command_route("plugin:a-b:x"));
  EXPECT_EQ(reg.list_loaded_plugin_ids(), (std::vector<std::string>{"a-b"}));
  EXPECT_EQ(reg.remove_plugin_from_registry("a").error().text(), "Plugin not loaded: a");
}

TEST(Registry, TokenTakenBeforeRemovalKeepsTheCounterUp) {
  PluginRegistry reg(SessionStrikes::create());
  add(reg, "p");
  auto counter = reg.in_flight_counter("p");
  auto token = reg.acquire_command_route("plugin:p:x");
  ASSERT_TRUE(token);
  auto second = reg.acquire_command_route("plugin:p:y");
  EXPECT_EQ(counter->load(), 2u);
  second.reset();
  EXPECT_EQ(counter->load(), 1u);
  auto record = reg.remove_plugin_from_registry("p");
  ASSERT_TRUE(record);
  // The removed record shares the counter, so whoever unloads the plugin can still see the call in
  // flight.
  EXPECT_EQ(record->in_flight->load(), 1u);
  EXPECT_FALSE(reg.acquire_command_route("plugin:p:x"));
  // The optional still holds a moved-from token. Destroying that one must not count down, so the
  // value stays 1 until the new owner releases it.
  InFlightToken moved = std::move(*token);
  token.reset();
  EXPECT_EQ(counter->load(), 1u);
  moved.release();
  // A second release does nothing; otherwise the counter would drop below zero.
  moved.release();
  EXPECT_EQ(counter->load(), 0u);
}

TEST(Registry, AnIdAlreadyLoadedIsRefusedNotReplaced) {
  PluginRegistry reg(SessionStrikes::create());
  add(reg, "p");
  RegisteredPlugin again;
  again.id = "p";
  again.instance = std::make_shared<LockedInstance>(std::make_unique<PluginInstance>(std::make_unique<InTestPlugin>("p")));
  // Offered with no commands, so a replacement would leave the list empty; the two routes found
  // below belong to the first plugin.
  auto r = reg.register_plugin(std::move(again), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Plugin 'p' is already loaded; unload it before loading it again");
  EXPECT_EQ(reg.list_plugin_commands("p").size(), 2u);
}

TEST(Registry, StaticPluginsStayAndHaveNoLibraryPath) {
  PluginRegistry reg(SessionStrikes::create());
  add(reg, "s", true);
  add(reg, "d");
  EXPECT_EQ(reg.plugin_library_path("s"), std::nullopt);
  EXPECT_EQ(reg.plugin_library_path("d"), std::filesystem::path("/lib/d/plugin.so"));
  // The refusal must come before anything is taken out, which is why both routes are still listed
  // afterwards.
  EXPECT_EQ(reg.remove_plugin_from_registry("s").error().text(),
            "Plugin 's' is statically linked and cannot be unloaded at runtime");
  EXPECT_EQ(reg.list_plugin_commands("s").size(), 2u);
  auto meta = reg.plugin_metadata("s");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->version, "3");
  EXPECT_EQ(reg.plugin_metadata("nobody"), std::nullopt);
}

TEST(Registry, ParkingAndLifecycleLocks) {
  PluginRegistry reg(SessionStrikes::create());
  EXPECT_TRUE(reg.check_not_parked("p"));
  // Parking is kept per id and needs no loaded plugin: "p" was never registered, and "q" stays
  // unaffected.
  reg.mark_library_parked("p");
  EXPECT_EQ(reg.check_not_parked("p").error().text(),
            "Plugin 'p' library was parked after an unload drain timeout; restart the app to remount it "
            "(in-process remount is unsafe)");
  EXPECT_TRUE(reg.check_not_parked("q"));
  // Repeated calls must give the same lock, or two operations on one plugin would not exclude each
  // other. Different ids get different locks, so they do not wait for one another.
  EXPECT_EQ(reg.plugin_lifecycle_lock("p"), reg.plugin_lifecycle_lock("p"));
  EXPECT_NE(reg.plugin_lifecycle_lock("p"), reg.plugin_lifecycle_lock("q"));
  EXPECT_EQ(reg.plugin_loaded_at("p"), std::nullopt);
  reg.mark_plugin_loaded_at("p");
  EXPECT_TRUE(reg.plugin_loaded_at("p"));
}

TEST(Registry, PostInitRetireAndShutdownAll) {
  PluginRegistry reg(SessionStrikes::create());
  int shutdowns = 0;
  add(reg, "ok", false, &shutdowns);
  add(reg, "throws", false, &shutdowns);
  EXPECT_EQ(reg.post_init_plugin("nobody").status, PostInitOutcome::Status::NotLoaded);
  EXPECT_EQ(reg.post_init_plugin("ok").status, PostInitOutcome::Status::Succeeded);
  auto thrown = reg.post_init_plugin("throws");
  EXPECT_EQ(thrown.status, PostInitOutcome::Status::Failed);
  EXPECT_EQ(thrown.error.text(), "Plugin 'throws' panicked in post_init(): post boom");
  reg.shutdown_all();  // errors are logged; nothing removed
  EXPECT_EQ(shutdowns, 2);
  EXPECT_EQ(reg.list_loaded_plugin_ids().size(), 2u);
  reg.retire_plugin_in_place("throws");
  // Two calls came from shutdown_all() and one from retiring "throws", which shuts the plugin down
  // again and then drops its record and routes.
  EXPECT_EQ(shutdowns, 3);
  EXPECT_EQ(reg.list_loaded_plugin_ids(), (std::vector<std::string>{"ok"}));
  EXPECT_FALSE(reg.acquire_command_route("plugin:throws:x"));
}

TEST(SessionStrikesTable, CountsSaturateAndClear) {
  auto strikes = SessionStrikes::create();
  PluginRegistry reg(strikes);
  // Each pair is the count and whether the limit is reached: false for strikes 1 and 2, true from
  // the third on.
  const std::vector<Strike> expected = {{1, false}, {2, false}, {3, true}, {4, true}};
  for (const auto& e : expected) EXPECT_EQ(reg.record_panic_strike("p"), e);
  // Timeouts have their own count, so this is strike 1 despite four panics.
  EXPECT_EQ(reg.record_timeout_strike("p"), (Strike{1, false}));
  // Read through the table the test holds, which shows that the registry writes to the shared
  // object and not to a copy.
  EXPECT_EQ(strikes->panic_count("p"), 4u);
  strikes->clear("unknown");
  EXPECT_EQ(strikes->panic_count("p"), 4u);
  strikes->clear("p");
  EXPECT_EQ(strikes->panic_count("p"), 0u);
  EXPECT_EQ(strikes->timeout_count("p"), 0u);
  // The count stops at the largest 32-bit value; wrapping to 0 would forgive a plugin with the
  // most strikes.
  EXPECT_EQ(SessionStrikes::next_count(4294967294u), 4294967295u);
  EXPECT_EQ(SessionStrikes::next_count(4294967295u), 4294967295u);
}

TEST(RegistryHelpers, KeysAndLists) {
  EXPECT_EQ(route_key("vorn-server", "get_pipeline_status"), "plugin:vorn-server:get_pipeline_status");
  EXPECT_EQ(debug_list({"a", "b\"c"}), R"(["a", "b\"c"])");
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_TRUE(queue_adapter_key_eq("p", "c", "p", "c"));
  EXPECT_FALSE(queue_adapter_key_eq("p", "c", "p", "C"));
  // Both pairs join to "pc", so the two parts must be compared separately.
  EXPECT_FALSE(queue_adapter_key_eq("pc", "", "p", "c"));
}

}  // namespace
}  // namespace vorn::plugins::registry
