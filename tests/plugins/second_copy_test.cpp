// A second copy of a plugin id never runs the plugin's code: a backup copy
// of a plugin's folder at start, and two enables of one plugin at once, each
// with a plugin that keeps a worker thread which only shutdown() stops (an
// instance destroyed without shutdown would wait for it for good).

#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <thread>

#include "plugin_host/commands/management.hpp"
#include "plugin_host/registry/load.hpp"
#include "tests/plugins/ops_fixture.hpp"

namespace vorn::plugins {
namespace {

using plugin_api::JsonValue;

class SecondCopyTest : public test::PluginOpsFixture {
 protected:
  // The worker stops only in shutdown(): the test unloads the plugin as the
  // program does before it ends.
  void unload_hp() {
    EXPECT_EQ(rt.run(test::unload(reg, "hp", app)), std::nullopt);
    EXPECT_EQ(plugin_log.count("shutdown"), 1);
    EXPECT_EQ(plugin_log.count("dtor"), 1);
  }
};

TEST_F(SecondCopyTest, ABackupFolderOfALoadedIdIsRefusedBeforeCreateAtStart) {
  install("hp", "hp", "1.0.0");
  install("hp-backup", "hp", "1.0.0");  // the same plugin, id "hp", in a second folder
  {
    auto guard = store->lock();
    ASSERT_TRUE(guard);
    rt.run(registry::load_all_plugins_blocking(reg, *root, **guard, false));
  }
  EXPECT_EQ(plugin_log.count("create"), 1);
  EXPECT_EQ(plugin_log.count("initialize"), 1);
  EXPECT_EQ(plugin_log.count("post_init"), 1);
  EXPECT_EQ(plugin_log.count("dtor"), 0);
  EXPECT_TRUE(loaded("hp"));
  EXPECT_EQ(invoke("hp", "echo", 1)->dump(), R"({"echo":1})");
  EXPECT_FALSE(test::is_mapped(plugin_dir("hp-backup") / "plugin.so"));

  const ManagedPlugin backup = entry("hp-backup");
  EXPECT_EQ(backup.health.status, PluginHealthStatus::load_failed);
  EXPECT_EQ(backup.health.last_error, "Plugin 'hp' is already loaded; unload it before loading it again");
  EXPECT_EQ(entry("hp").health.status, PluginHealthStatus::healthy);
  unload_hp();
}

TEST_F(SecondCopyTest, TwoEnablesAtOnceInitializeThePluginOnce) {
  install("hp", "hp", "1.0.0");
  {
    auto guard = store->lock();
    ASSERT_TRUE((*guard)->disable("hp"));
  }
  std::array<commands::ManagementReply, 2> replies{fail(std::string("not run")), fail(std::string("not run"))};
  std::latch start(2);
  std::array<std::thread, 2> clicks;
  for (std::size_t i = 0; i < clicks.size(); ++i) {
    clicks[i] = std::thread([&, i] {
      start.arrive_and_wait();
      replies[i] = rt.run(commands::enable_plugin(store, reg, "hp", *app));
    });
  }
  for (auto& t : clicks) t.join();
  for (const auto& reply : replies) {
    EXPECT_TRUE(reply) << reply.error();
  }
  EXPECT_EQ(plugin_log.count("create"), 1);
  EXPECT_EQ(plugin_log.count("initialize"), 1);
  EXPECT_EQ(plugin_log.count("dtor"), 0);
  EXPECT_TRUE(loaded("hp"));
  const ManagedPlugin hp = entry("hp");
  EXPECT_TRUE(hp.enabled);
  EXPECT_EQ(hp.health.status, PluginHealthStatus::healthy);
  EXPECT_EQ(hp.activation, PluginActivation::active);
  EXPECT_EQ(invoke("hp", "echo", 2)->dump(), R"({"echo":2})");
  unload_hp();
}

}  // namespace
}  // namespace vorn::plugins
