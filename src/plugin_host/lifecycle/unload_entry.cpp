/*
 * Runs the unload of one plugin by id and settles what the registry remembers of it. The entry
 * function takes the plugin's lifecycle lock and calls the core, which removes the record, drains
 * it without the registry lock, and locks the registry again only to mark a parked id.
 */
#include "plugin_host/lifecycle/unload_entry.hpp"

#include <fmt/format.h>

#include "plugin_host/lifecycle/unload.hpp"

namespace vorn::plugins::lifecycle {

std::string parked_after_drain_text(std::string_view plugin_id) {
  return fmt::format("Plugin '{}' library was parked after unload drain timeout; restart the app to remount it",
                     plugin_id);
}

std::string parked_refusal_text(std::string_view plugin_id) {
  return fmt::format(
      "Plugin '{}' library was parked after an unload drain timeout; restart the app to remount it", plugin_id);
}

rt::Awaitable<Result<void, std::string>> unload_plugin_entry(std::shared_ptr<registry::SharedPluginRegistry> registry,
                                                             std::string plugin_id,
                                                             std::shared_ptr<shell::AppHandle> app) {
  std::shared_ptr<rt::AsyncMutex> lifecycle;
  {
    // This lock must be released before the lifecycle lock is awaited: an unload holding the
    // lifecycle lock may need the registry again to mark its id parked, and the two would wait for
    // each other.
    auto guard = co_await registry->lock();
    lifecycle = guard->plugin_lifecycle_lock(plugin_id);
  }
  // Held until the core has finished, drain included.
  auto held = co_await lifecycle->lock();
  co_return co_await unload_plugin_core(std::move(registry), std::move(plugin_id), std::move(app));
}

rt::Awaitable<Result<void, std::string>> unload_plugin_core(std::shared_ptr<registry::SharedPluginRegistry> registry,
                                                            std::string plugin_id,
                                                            std::shared_ptr<shell::AppHandle> app) {
  registry::RegisteredPlugin record;
  {
    auto guard = co_await registry->lock();
    if (guard->is_parked(plugin_id)) co_return Result<void, std::string>{};
    if (!guard->plugin_library_path(plugin_id)) co_return Result<void, std::string>{};
    auto removed = guard->remove_plugin_from_registry(plugin_id);
    if (!removed) co_return fail(removed.error().display());
    record = std::move(*removed);
  }
  auto parked = co_await unload_plugin_with_drain(std::move(record), app);
  if (parked) {
    // During the drain the id was neither registered nor marked parked; the lifecycle lock covers
    // that gap.
    auto guard = co_await registry->lock();
    guard->mark_library_parked(plugin_id);
    co_return fail(parked_after_drain_text(plugin_id));
  }
  co_return Result<void, std::string>{};
}

}  // namespace vorn::plugins::lifecycle
