/*
 * Loads and unloads test plugins through the host's own lifecycle code and observes the effects
 * from outside. Loading and registry changes happen under the registry lock, while the drain of an
 * unload runs without it. Plugins report back through a log file named in the environment, and the
 * process's memory map tells whether a library is still mapped. The remaining helpers build the
 * app, context and bus a plugin is given.
 */
#include "tests/plugins/support.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <vorn/shell/core/builder.hpp>

#include "plugin_host/lifecycle/load.hpp"
#include "plugin_host/lifecycle/unload.hpp"

namespace vorn::test {

fs::path variant(const std::string& dir) { return fs::path(VORN_TP_DIR) / dir / "plugin.so"; }

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once and once more after the
  // last sleep.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The context is held by reference across suspension, so the caller must keep it alive until the
// load completes.
rt::Awaitable<Result<std::string, plugin_api::PluginError>> load_locked(
    std::shared_ptr<plugins::registry::SharedPluginRegistry> reg, fs::path lib, const plugins::PluginContext& ctx) {
  auto guard = co_await reg->lock();
  co_return co_await plugins::lifecycle::load_plugin_from_library(*guard, std::move(lib), ctx);
}

rt::Awaitable<std::optional<std::string>> unload(std::shared_ptr<plugins::registry::SharedPluginRegistry> reg,
                                                 std::string id, std::shared_ptr<shell::AppHandle> app) {
  plugins::registry::RegisteredPlugin record;
  {
    // The lock covers only the removal. Held through the drain, it would block a running command
    // that needs the registry, and the drain would wait for that command.
    auto guard = co_await reg->lock();
    auto removed = guard->remove_plugin_from_registry(id);
    if (!removed) throw std::runtime_error(removed.error().text());
    record = std::move(*removed);
  }
  auto parked = co_await plugins::lifecycle::unload_plugin_with_drain(std::move(record), std::move(app));
  if (parked) {
    auto guard = co_await reg->lock();
    guard->mark_library_parked(*parked);
  }
  co_return parked;
}

// Relies on dir_ being declared before file_. The variable is process-wide, so two logs alive at
// once would overwrite each other's setting.
PluginLog::PluginLog() : file_(dir_.path() / "plugin.log") { ::setenv("VORN_TEST_PLUGIN_LOG", file_.c_str(), 1); }

PluginLog::~PluginLog() { ::unsetenv("VORN_TEST_PLUGIN_LOG"); }

std::vector<std::string> PluginLog::lines() const {
  std::vector<std::string> out;
  std::ifstream in(file_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

int PluginLog::count(const std::string& word) const {
  int n = 0;
  // Whole lines are compared: "slow" does not count "slow:start".
  for (const auto& l : lines()) n += l == word ? 1 : 0;
  return n;
}

bool is_mapped(const fs::path& library) {
  std::error_code ec;
  // The map lists resolved paths, so symlinks must be resolved before comparing.
  const fs::path canonical = fs::weakly_canonical(library, ec);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // The path ends a map line; the length check keeps the subtraction from wrapping on shorter
    // lines.
    if (line.size() >= canonical.native().size() &&
        line.compare(line.size() - canonical.native().size(), std::string::npos, canonical.native()) == 0) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<shell::HeadlessApp> headless_app(const fs::path& data_dir) {
  shell::HeadlessApp::Options options;
  options.data_dir = data_dir;
  auto app = shell::HeadlessApp::build(shell::AppBuilder{}, shell::AppContext{}, options);
  if (!app) throw std::runtime_error("headless app: " + app.error());
  return std::shared_ptr<shell::HeadlessApp>(std::move(*app));
}

plugins::PluginContext root_context(const fs::path& base, std::shared_ptr<shell::AppHandle> app,
                                    std::shared_ptr<events::EventBus> bus) {
  plugins::PluginHostServices services;
  services.app_handle = std::move(app);
  services.event_bus = std::move(bus);
  services.capabilities = std::make_shared<plugins::CapabilityRegistry>();
  services.dispatcher_slot = std::make_shared<plugin_api::DispatcherSlot>();
  return plugins::PluginContext::create_root(base, std::move(services));
}

std::shared_ptr<events::EventBus> quiet_bus() {
  return std::make_shared<events::EventBus>(
      [](std::string_view, const nlohmann::ordered_json&) -> Result<void, std::string> { return {}; });
}

}  // namespace vorn::test
