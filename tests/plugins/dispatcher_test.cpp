// The PluginDispatcher plugins use: the store's block check (failing closed
// on a poisoned store lock), routes, replies, panics, concurrent calls and a
// dropped call giving its in-flight token back.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "plugins/dispatcher.hpp"
#include "plugins/lifecycle/load.hpp"
#include "plugins/plugin_store.hpp"
#include "tests/plugins/support.hpp"

namespace vorn::plugins {
namespace {

namespace fs = std::filesystem;
using plugin_api::JsonValue;
using registry::PluginRegistry;
using registry::SharedPluginRegistry;

using test::load_locked;
using test::wait_for;

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rt.run(load_locked(reg, test::variant("good"), root)));
    dispatcher = std::make_shared<RegistryDispatcher>(reg, app);
  }
  std::size_t in_flight() {
    auto guard = lock_registry_blocking(*reg);
    return guard->in_flight_counter("good")->load();
  }
  plugin_api::PluginResult<JsonValue> call(const std::string& id, const std::string& command,
                                           JsonValue args = JsonValue::object()) {
    return dispatcher->dispatch(id, command, std::move(args)).wait();
  }
  void add_store(PluginStoreData data) {
    app->manage(make_shared_store(PluginStore(base.path() / "plugins", std::move(data))));
  }

  test::RuntimeScope rt;
  test::TempDir base;
  test::PluginLog log;
  std::shared_ptr<shell::HeadlessApp> app = test::headless_app(base.path());
  std::shared_ptr<SharedPluginRegistry> reg = PluginRegistry::create(registry::SessionStrikes::create());
  PluginContext root = test::root_context(base.path(), app);
  std::shared_ptr<RegistryDispatcher> dispatcher;
};

TEST_F(DispatcherTest, RoutesRepliesAndErrors) {
  EXPECT_EQ(call("good", "echo", {{"k", "v"}})->dump(), R"({"echo":{"k":"v"}})");
  EXPECT_EQ(call("good", "async_echo", 7)->dump(), R"({"async":7})");
  EXPECT_TRUE(call("good", "null")->is_null());
  EXPECT_EQ(call("good", "nope").error().text(), "Command not found: nope (plugin: good)");
  EXPECT_EQ(call("other", "echo").error().text(), "Command not found: echo (plugin: other)");
  auto bad = call("good", "bad_json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("Plugin returned invalid JSON: ")) << bad.error().text();
  auto empty = call("good", "empty_reply");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text().starts_with("Plugin returned invalid JSON: ")) << empty.error().text();
  auto refused = call("good", "fail");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), plugin_api::PluginError::plugin("handler refused"));
  EXPECT_EQ(call("good", "boom").error().text(), "Plugin 'good' panicked: handler exploded");
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(DispatcherTest, LoadedPluginsListsSummaries) {
  auto list = dispatcher->loaded_plugins();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "good");
  EXPECT_EQ(list[0].version, "1.0.0");
  EXPECT_TRUE(list[0].capabilities.provides_search);
  EXPECT_FALSE(list[0].capabilities.provides_downloads);
  auto empty = std::make_shared<RegistryDispatcher>(PluginRegistry::create(nullptr), app);
  EXPECT_TRUE(empty->loaded_plugins().empty());
}

TEST_F(DispatcherTest, TheStoreBlocksAndAPoisonedStoreLockFailsClosed) {
  PluginStoreData data;
  ManagedPlugin good;
  good.id = "good";
  good.enabled = false;
  data.plugins.emplace("good", good);
  add_store(data);
  EXPECT_EQ(call("good", "echo").error().text(), "Plugin 'good' is disabled");
  EXPECT_EQ(call("unknown-to-store", "echo").error().text(), "Command not found: echo (plugin: unknown-to-store)");

  auto store = app->try_state<PluginStoreMutex>();
  try {
    auto guard = store->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("good", "echo").error().text(), "Failed to lock registry: poisoned lock");
}

TEST_F(DispatcherTest, ConcurrentCallsProceedAndADroppedCallGivesItsTokenBack) {
  const fs::path release = base.path() / "release";
  auto first = std::async(std::launch::async, [&] { return call("good", "slow", {{"until", release.string()}}); });
  ASSERT_TRUE(wait_for([&] { return log.count("slow:start") == 1; }));
  EXPECT_EQ(call("good", "echo", 1)->dump(), R"({"echo":1})");  // no lock held across commands

  {
    auto pending = dispatcher->dispatch("good", "wait_cancel", JsonValue::object());
    std::atomic<bool> done{false};
    pending.then([&](plugin_api::PluginResult<JsonValue>) { done = true; });
    EXPECT_EQ(in_flight(), 2u);
    EXPECT_FALSE(done.load());
  }  // dropped: the callee is asked to stop and gives its token back
  EXPECT_EQ(in_flight(), 1u);

  // Dropped before it ever started: nothing taken.
  { auto never = dispatcher->dispatch("good", "echo", JsonValue::object()); }
  EXPECT_EQ(in_flight(), 1u);

  std::ofstream(release) << "go";
  EXPECT_TRUE(first.get().has_value());
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(DispatcherTest, ABusyRegistryLockIsWaitedForOffThread) {
  auto held = reg->try_lock();
  ASSERT_TRUE(held);
  std::promise<plugin_api::PluginResult<JsonValue>> got;
  auto r = dispatcher->dispatch("good", "echo", 2);
  r.then([&](plugin_api::PluginResult<JsonValue> v) { got.set_value(std::move(v)); });
  auto future = got.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  held.reset();
  EXPECT_EQ(future.get()->dump(), R"({"echo":2})");
}

TEST(BlockOnSync, RunsFromAnyThread) {
  test::RuntimeScope rt;
  auto op = []() -> rt::Awaitable<int> { co_return 42; };
  EXPECT_EQ(block_on_sync(op()), 42);
  std::promise<int> from_worker;
  rt.runtime->post([&] { from_worker.set_value(block_on_sync(op())); });
  EXPECT_EQ(from_worker.get_future().get(), 42);
}

}  // namespace
}  // namespace vorn::plugins
