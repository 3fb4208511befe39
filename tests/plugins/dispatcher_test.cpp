// The PluginDispatcher plugins use: the store's block check (failing closed
// on a poisoned store lock), routes, replies, panics, concurrent calls, a
// dropped call giving its in-flight token back, and calls racing an unload of
// the callee (run under ASan and TSan).

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "plugin_host/dispatcher.hpp"
#include "plugin_host/lifecycle/load.hpp"
#include "plugin_store/plugin_store.hpp"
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

// The unloader may close the callee's library as soon as its counter reads
// 0, so by then nothing the callee's code made for the call may be left.
// Here the callee's result (made in its library) is taken on a runtime task,
// the registry lock having been busy, and the caller unloads the callee
// while that task is still delivering the reply.
TEST_F(DispatcherTest, AnUnloadAsSoonAsTheReplyArrivesFindsNothingOfTheCallLeft) {
  std::promise<void> delivered;
  std::promise<void> unloaded;
  std::shared_future<void> unloaded_future = unloaded.get_future().share();
  std::optional<plugin_api::PluginResult<JsonValue>> reply;
  auto held = reg->try_lock();
  ASSERT_TRUE(held);
  auto pending = dispatcher->dispatch("good", "inline_echo", 3);
  pending.then([&](plugin_api::PluginResult<JsonValue> v) {
    reply = std::move(v);
    delivered.set_value();
    unloaded_future.wait();
  });
  held.reset();
  delivered.get_future().wait();
  EXPECT_EQ(rt.run(test::unload(reg, "good", app)), std::nullopt);  // drained: nothing in flight
  EXPECT_FALSE(test::is_mapped(test::variant("good")));
  unloaded.set_value();
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(*reply) << reply->error().text();
  EXPECT_EQ((*reply)->dump(), R"({"inline":3})");
  rt.runtime->shutdown();  // the dispatch task has ended
}

// Callers race unloads of the callee, many times over; every call either
// reaches the plugin or finds no route, and nothing runs in a closed library.
TEST_F(DispatcherTest, CallsRacingUnloadsOfTheCallee) {
  constexpr int kRounds = 40;
  constexpr int kCallers = 3;
  const char* const commands[] = {"echo", "async_echo", "inline_echo"};
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) {
      ASSERT_TRUE(rt.run(load_locked(reg, test::variant("good"), root)));
    }
    std::atomic<int> ok{0};
    std::vector<std::string> unexpected;
    std::mutex unexpected_mutex;
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        const std::string command = commands[(round + c) % 3];
        for (int i = 0;; ++i) {
          auto r = call("good", command, i);
          if (r) {
            ok.fetch_add(1);
            continue;
          }
          if (r.error().text() != "Command not found: " + command + " (plugin: good)") {
            std::lock_guard lock(unexpected_mutex);
            unexpected.push_back(r.error().text());
          }
          return;  // unloaded
        }
      });
    }
    // Every caller is calling (no route goes before the unload).
    EXPECT_TRUE(wait_for([&] { return ok.load() >= kCallers; }));
    EXPECT_EQ(rt.run(test::unload(reg, "good", app)), std::nullopt);
    for (auto& t : callers) t.join();
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
    EXPECT_FALSE(test::is_mapped(test::variant("good")));
  }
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
