// A plugin's event handlers never outlive its instance: a load that fails
// after initialize() subscribed, a refused second copy of a loaded id, a
// linked-in plugin that fails or is refused, an unload and the registry's
// end each take their own handlers off the bus, and only theirs. An emission
// afterwards runs the live handlers only (a left-over one would jump into a
// closed library or a destroyed object; run under ASan).

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugin_store/plugin_store.hpp"
#include "plugin_host/registry/load.hpp"
#include "plugin_host/dispatcher.hpp"
#include "tests/plugins/support.hpp"

namespace vorn::plugins {
namespace {

namespace api = vorn::plugin_api;
using registry::PluginRegistry;
using registry::SharedPluginRegistry;

constexpr std::string_view kPing = "tp:ping";

class PluginEventsTest : public ::testing::Test {
 protected:
  test::RuntimeScope rt;
  test::TempDir base;
  test::PluginLog log;
  std::shared_ptr<events::EventBus> bus = test::quiet_bus();
  std::shared_ptr<SharedPluginRegistry> reg = PluginRegistry::create(registry::SessionStrikes::create());
  PluginContext root = test::root_context(base.path(), nullptr, bus);

  void ping() { bus->emit(kPing, "{}"); }
};

TEST_F(PluginEventsTest, ALoadThatFailsAfterSubscribingTakesOnlyItsHandlersAlong) {
  ASSERT_TRUE(rt.run(test::load_locked(reg, test::variant("subscriber"), root)));
  struct Case {
    const char* dir;
    std::string error;
  };
  const Case cases[] = {
      {"subscribe-init-error", "Plugin 'subscribe-init-error' initialize() returned error: Plugin error: init refused"},
      {"subscribe-commands-throw", "Plugin 'subscribe-commands-throw' panicked in commands(): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto loaded = rt.run(test::load_locked(reg, test::variant(c.dir), root));
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().text().starts_with(c.error)) << loaded.error().text();
    EXPECT_FALSE(test::is_mapped(test::variant(c.dir)));
    EXPECT_EQ(bus->handler_count(kPing), 1u);
    ping();
  }
  EXPECT_EQ(log.count("initialize"), 3);
  EXPECT_EQ(log.count("event:live"), 2);
  EXPECT_EQ(log.count("event:subscribe-init-error"), 0);
  EXPECT_EQ(log.count("event:subscribe-commands-throw"), 0);
}

TEST_F(PluginEventsTest, ARefusedSecondCopyOfAnIdLosesItsHandlersAndTheLoadedOneKeepsItsOwn) {
  ASSERT_TRUE(rt.run(test::load_locked(reg, test::variant("subscriber"), root)));
  auto copy = rt.run(test::load_locked(reg, test::variant("subscriber-copy"), root));
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().text(), "Plugin 'subscriber' is already loaded; unload it before loading it again");
  EXPECT_EQ(log.count("initialize"), 1);  // the copy is refused before create
  EXPECT_EQ(log.count("create"), 1);
  EXPECT_FALSE(test::is_mapped(test::variant("subscriber-copy")));
  EXPECT_TRUE(test::is_mapped(test::variant("subscriber")));
  EXPECT_EQ(bus->handler_count(kPing), 1u);
  ping();
  EXPECT_EQ(log.count("event:live"), 1);
  EXPECT_EQ(log.count("event:copy"), 0);
}

TEST_F(PluginEventsTest, UnloadingOrEndingTheRegistryRemovesThePluginsHandlersBeforeItsLibraryCloses) {
  // No application handle: nothing but the instance's own end clears them.
  ASSERT_TRUE(rt.run(test::load_locked(reg, test::variant("subscriber"), root)));
  EXPECT_EQ(rt.run(test::unload(reg, "subscriber", nullptr)), std::nullopt);
  EXPECT_EQ(bus->handler_count(kPing), 0u);
  ping();

  ASSERT_TRUE(rt.run(test::load_locked(reg, test::variant("subscriber"), root)));
  ping();
  reg.reset();
  EXPECT_FALSE(test::is_mapped(test::variant("subscriber")));
  EXPECT_EQ(bus->handler_count(kPing), 0u);
  ping();
  EXPECT_EQ(log.count("event:live"), 1);
}

// A plugin linked into the host that subscribes in initialize(); its handler
// reaches the object, so one left behind reads freed memory.
class LinkedSubscriber final : public api::Plugin {
 public:
  struct Seen {
    std::mutex m;
    std::vector<std::string> tags;
  };
  LinkedSubscriber(std::string id, std::string tag, bool fail_init, std::shared_ptr<Seen> seen)
      : id_(std::move(id)), tag_(std::move(tag)), fail_init_(fail_init), seen_(std::move(seen)) {}
  std::string metadata() const override {
    return R"({"id":")" + id_ + R"(","name":"n","version":"1.0.0","description":"d","author":"a"})";
  }
  api::PluginResult<void> initialize(std::unique_ptr<api::PluginHostContext> context) override {
    context->subscribe_event(kPing, [this](const api::JsonValue&) -> std::expected<void, std::string> {
      std::lock_guard lock(seen_->m);
      seen_->tags.push_back(tag_);
      return {};
    });
    if (fail_init_) return std::unexpected(api::PluginError::plugin("init refused"));
    return {};
  }
  api::PluginResult<void> post_init() override { return {}; }
  api::PluginResult<void> shutdown() override { return {}; }
  std::vector<api::PluginCommand> commands() override { return {}; }

 private:
  std::string id_;
  std::string tag_;
  bool fail_init_;
  std::shared_ptr<Seen> seen_;
};

TEST_F(PluginEventsTest, ALinkedInPluginThatFailsOrIsRefusedLeavesNoHandler) {
  auto seen = std::make_shared<LinkedSubscriber::Seen>();
  {
    auto guard = lock_registry_blocking(*reg);
    guard->add_static_plugin(std::make_unique<LinkedSubscriber>("linked", "live", false, seen));
    guard->add_static_plugin(std::make_unique<LinkedSubscriber>("linked-fails", "fails", true, seen));
    guard->add_static_plugin(std::make_unique<LinkedSubscriber>("linked", "copy", false, seen));
    PluginStore store(base.path() / "plugins", PluginStoreData{});
    rt.run(registry::load_all_plugins(*guard, root, store, false));
    EXPECT_EQ(guard->list_loaded_plugin_ids(), std::vector<std::string>{"linked"});
  }
  EXPECT_EQ(bus->handler_count(kPing), 1u);
  ping();
  EXPECT_EQ(seen->tags, std::vector<std::string>{"live"});
}

}  // namespace
}  // namespace vorn::plugins
