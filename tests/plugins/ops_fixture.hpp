#pragma once
// A headless application with the plugin host's shared state registered
// (strikes, registry, store, capabilities) over a temporary data directory,
// and helpers to install test-plugin variants as plugins of the store.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plugin_host/commands/invoke.hpp"
#include "plugin_host/lifecycle/reload.hpp"
#include "plugin_store/plugin_store.hpp"
#include "tests/plugins/support.hpp"

namespace vorn::test {

class PluginOpsFixture : public ::testing::Test {
 protected:
  RuntimeScope rt;
  TempDir base;
  PluginLog plugin_log;
  std::shared_ptr<shell::HeadlessApp> app = headless_app(base.path());
  std::shared_ptr<plugins::registry::SessionStrikes> strikes = plugins::registry::SessionStrikes::create();
  std::shared_ptr<plugins::registry::SharedPluginRegistry> reg = plugins::registry::PluginRegistry::create(strikes);
  plugins::SharedPluginStore store;
  std::optional<plugins::PluginContext> root;

  void SetUp() override;
  /// Drops the application's state, so the registry (whose plugins' contexts
  /// hold the application) goes with the fixture instead of keeping a cycle.
  void TearDown() override { app->states().clear(); }

  [[nodiscard]] fs::path plugin_dir(const std::string& id) const { return base.path() / "plugins" / id; }
  /// Copies variant `variant` to plugins/<id>/plugin.so (and `previous` to
  /// plugins/<id>/.previous/plugin.so) and registers it in the store.
  void install(const std::string& id, const std::string& variant, const std::string& version,
               std::optional<std::string> previous = std::nullopt,
               plugins::PluginSource source = plugins::PluginSource::manual);
  /// Loads an installed plugin (first-install path); fails the test on error.
  void load(const std::string& id);
  [[nodiscard]] plugins::commands::InvokeResult invoke(const std::string& id, const std::string& command,
                                                       plugin_api::JsonValue args = plugin_api::JsonValue::object());
  /// Compact payloads of the events named `name`, in order.
  [[nodiscard]] std::vector<std::string> events(const std::string& name) const;
  [[nodiscard]] std::size_t in_flight(const std::string& id);
  [[nodiscard]] bool loaded(const std::string& id);
  [[nodiscard]] plugins::ManagedPlugin entry(const std::string& id);
};

}  // namespace vorn::test
