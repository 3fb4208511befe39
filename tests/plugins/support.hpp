#pragma once
// Shared pieces of the plugin-host tests: the test-plugin variants, the
// plugin's event log, /proc/self/maps, a runtime and a headless app.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vorn/runtime/runtime.hpp>
#include <vorn/shell/headless/headless.hpp>

#include "events/bus.hpp"
#include "plugin_host/context.hpp"
#include "plugin_host/registry/plugin_registry.hpp"
#include "temp_dir.hpp"

namespace vorn::test {

namespace fs = std::filesystem;

/// VORN_TP_DIR/<dir>/plugin.so
[[nodiscard]] fs::path variant(const std::string& dir);

using TempDir = test_support::TempDir;

/// Polls `cond` every 2 ms until it holds (true) or `limit` passes (false).
[[nodiscard]] bool wait_for(const std::function<bool()>& cond,
                            std::chrono::milliseconds limit = std::chrono::seconds(20));

/// Loads `lib` with the registry lock held, as the start-up load does.
[[nodiscard]] rt::Awaitable<Result<std::string, plugin_api::PluginError>> load_locked(
    std::shared_ptr<plugins::registry::SharedPluginRegistry> reg, fs::path lib, const plugins::PluginContext& ctx);

/// Takes `id` out of the registry and unloads it with the drain, as a
/// reload does; the id when its library was parked.
[[nodiscard]] rt::Awaitable<std::optional<std::string>> unload(
    std::shared_ptr<plugins::registry::SharedPluginRegistry> reg, std::string id,
    std::shared_ptr<shell::AppHandle> app);

/// Points $VORN_TEST_PLUGIN_LOG at a fresh file for this object's lifetime.
class PluginLog {
 public:
  PluginLog();
  ~PluginLog();
  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] int count(const std::string& word) const;

 private:
  TempDir dir_;
  fs::path file_;
};

/// True when /proc/self/maps shows a mapping of the file.
[[nodiscard]] bool is_mapped(const fs::path& library);

/// A runtime installed as the global one for the test.
struct RuntimeScope {
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create(rt::RuntimeOptions{4, 4, "vorn-test-rt"});
  rt::ScopedGlobalRuntime scope{runtime};
  // Stopped while this reference still holds it (see Runtime::shutdown).
  ~RuntimeScope() { (void)runtime->shutdown(); }
  RuntimeScope() = default;
  RuntimeScope(const RuntimeScope&) = delete;
  RuntimeScope& operator=(const RuntimeScope&) = delete;
  template <class T>
  T run(rt::Awaitable<T> a) {
    return runtime->block_on(std::move(a));
  }
};

/// A headless application whose data directory is `data_dir`.
[[nodiscard]] std::shared_ptr<shell::HeadlessApp> headless_app(const fs::path& data_dir);

/// A root context over `base` with only a capability registry and a
/// dispatcher slot (and the app handle and event bus when given).
[[nodiscard]] plugins::PluginContext root_context(const fs::path& base,
                                                  std::shared_ptr<shell::AppHandle> app = nullptr,
                                                  std::shared_ptr<events::EventBus> bus = nullptr);

/// A bus whose web-view sending does nothing.
[[nodiscard]] std::shared_ptr<events::EventBus> quiet_bus();

}  // namespace vorn::test
