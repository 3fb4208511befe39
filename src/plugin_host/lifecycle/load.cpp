#include "plugin_host/lifecycle/load.hpp"

#include <exception>

#include <vorn/log/log.hpp>
#include <vorn/runtime/runtime.hpp>

#include "plugin_host/registry/ffi_load.hpp"
#include "plugin_host/registry/panic_guard.hpp"
#include "vorn/base/utf8.hpp"

namespace vorn::plugins::lifecycle {

namespace {
const vorn::log::Logger kLoadLog("Vorn::plugins::registry::load");

// A plain function (not a coroutine): the job travels in a shared pointer so
// no non-trivial temporary lives across the await in the coroutine frame
// (libs/vorn-runtime/README.md, "Temporaries in co_await").
// The caller was stopped (a quit) while the plugin was still loading: it
// never joins the registry. Having finished initialize(), it is shut down
// like every plugin that did, and kept (library mapped) until the process
// ends, which is under way.
void keep_abandoned_load(registry::LoadResult loaded) {
  if (!loaded) return;
  kLoadLog.warn("⚠️ Plugin '{}' finished loading after its load was stopped; shutting it down", loaded->id);
  registry::RegisteredPlugin record;
  record.id = loaded->id;
  record.library_path = loaded->library_path;
  record.instance = std::make_shared<registry::LockedInstance>(std::move(loaded->instance));
  registry::shutdown_loaded_instance(record.id, *record.instance);
  registry::keep_library_mapped_forever(std::move(record));
}

// Abandonable: a quit does not wait for a plugin stuck in initialize(); the
// caller unwinds (and lets go of the registry) while the job runs on.
rt::Awaitable<registry::LoadResult> open_on_blocking_pool(std::shared_ptr<registry::LoadJob> job) {
  return rt::global_runtime()->spawn_blocking_abandonable(
      [job] { return registry::run_on_dlopen_thread(std::move(*job)); }, &keep_abandoned_load);
}

rt::Awaitable<registry::LoadResult> open_plugin_off_lock(std::filesystem::path library_path,
                                                         const PluginContext& root_context,
                                                         registry::AdmitPlugin admit) {
  using plugin_api::PluginError;
  auto job = std::make_shared<registry::LoadJob>(
      registry::LoadJob{library_path, library_path, root_context, std::move(admit)});
  registry::LoadResult loaded = fail(PluginError::message(""));
  try {
    auto op = open_on_blocking_pool(std::move(job));
    loaded = co_await std::move(op);
  } catch (...) {
    // A quit stops the load: no failure is recorded against the plugin.
    if (rt::is_cancellation(std::current_exception())) throw;
    co_return fail(PluginError::message("Failed to join plugin load task: " +
                                        vorn::panic_payload_text(std::current_exception())));
  }
  co_return loaded;
}

// Takes the registry lock for the admission of one id; run on the load
// thread (not a runtime worker) through block_on.
rt::Awaitable<Result<registry::LoadClaim, plugin_api::PluginError>> claim_under_lock(
    std::shared_ptr<registry::SharedPluginRegistry> registry, std::string plugin_id) {
  auto guard = co_await registry->lock();
  co_return guard->claim_for_load(plugin_id);
}

Result<void, plugin_api::PluginError> check_library_not_parked(const registry::PluginRegistry& registry,
                                                               const std::filesystem::path& library_path) {
  // The directory name is the id it is installed under.
  const std::string dir_name = library_path.parent_path().filename().string();
  if (vorn::utf8::is_valid(dir_name)) return registry.check_not_parked(dir_name);
  return {};
}

Result<std::string, plugin_api::PluginError> register_opened_plugin(registry::PluginRegistry& registry,
                                                                    registry::LoadedPlugin loaded,
                                                                    const std::filesystem::path& library_path) {
  // The plugin's own id was admitted before its instance was created; its
  // claim is released when `loaded` goes, after the record is in. A
  // linked-in plugin of the id is refused here too, while `loaded` still
  // drops the commands before the instance and the library.
  const std::string id = loaded.id;
  if (registry.is_loaded(id)) return fail(registry::already_loaded_error(id));

  // Routes, then the record.
  registry::RegisteredPlugin record;
  record.id = id;
  record.library_path = loaded.library_path;
  record.instance = std::make_shared<registry::LockedInstance>(std::move(loaded.instance));
  auto keys = registry.register_plugin(std::move(record), std::move(loaded.commands));
  if (!keys) return fail(std::move(keys.error()));

  // Report what loaded.
  std::vector<std::string> names = registry.list_plugin_commands(id);
  kLoadLog.info("✅ Plugin '{}' loaded from {} ({} command(s) registered): {}", id, library_path.string(), keys->size(),
            registry::debug_list(names));
  return id;
}

}  // namespace

rt::Awaitable<Result<std::string, plugin_api::PluginError>> load_plugin_from_library(
    registry::PluginRegistry& registry, std::filesystem::path library_path, const PluginContext& root_context) {
  if (auto ok = check_library_not_parked(registry, library_path); !ok) co_return fail(ok.error());
  // The caller holds the registry lock while the load thread reads it.
  registry::AdmitPlugin admit = [&registry](const std::string& id) { return registry.claim_for_load(id); };
  auto opening = open_plugin_off_lock(library_path, root_context, std::move(admit));
  auto loaded = co_await std::move(opening);
  if (!loaded) co_return fail(std::move(loaded.error()));
  co_return register_opened_plugin(registry, std::move(*loaded), library_path);
}

rt::Awaitable<Result<std::string, plugin_api::PluginError>> load_plugin_from_library_unlocked(
    std::shared_ptr<registry::SharedPluginRegistry> registry, std::filesystem::path library_path,
    const PluginContext& root_context) {
  {
    auto guard = co_await registry->lock();
    if (auto ok = check_library_not_parked(*guard, library_path); !ok) co_return fail(ok.error());
  }
  // initialize() runs here without the registry lock, so the plugin may use
  // the dispatcher; the id is admitted under the lock before create, and its
  // claim keeps a second load of it out until the routes go in.
  registry::AdmitPlugin admit = [registry](const std::string& id) -> Result<registry::LoadClaim, plugin_api::PluginError> {
    auto runtime = rt::global_runtime();
    if (!runtime) return fail(plugin_api::PluginError::message("Plugin '" + id + "' not loaded: the runtime is gone"));
    return runtime->block_on(claim_under_lock(registry, id));
  };
  auto opening = open_plugin_off_lock(library_path, root_context, std::move(admit));
  auto loaded = co_await std::move(opening);
  if (!loaded) co_return fail(std::move(loaded.error()));
  auto guard = co_await registry->lock();
  co_return register_opened_plugin(*guard, std::move(*loaded), library_path);
}

}  // namespace vorn::plugins::lifecycle
