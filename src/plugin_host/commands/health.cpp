/*
 * Answers the interface's queries about plugin health and carries out the changes it asks for:
 * recording extension health and clearing a quarantine. The asynchronous queries share one shape:
 * copy entries inside a scoped store lock, release it, await the registry through read_loaded,
 * then merge both into JSON. Because the two locks are taken in turn, a reply can combine store
 * and registry states from slightly different moments. Clearing a quarantine has a fixed order:
 * store, strikes, reload, pending-restart mark, event.
 */
#include "plugin_host/commands/health.hpp"

#include <map>
#include <set>

#include <fmt/format.h>
#include <vorn/json/time.hpp>
#include <vorn/log/log.hpp>
#include <vorn/shell/core/app_handle.hpp>

#include "install/installed_payload.hpp"
#include "plugin_host/lifecycle/reload.hpp"
#include "plugin_host/lifecycle/store_sync.hpp"
#include "plugin_store/plugin_id.hpp"

namespace vorn::plugins::commands {

namespace {
const vorn::log::Logger kHealthLog("Vorn::plugins::commands::health");

using plugin_api::JsonValue;

// An absent time becomes JSON null, so the key stays present in the reply.
JsonValue time_or_null(const std::optional<UtcTime>& t) {
  return t ? JsonValue(json::format_rfc3339(*t, json::UtcSuffix::plus_zero)) : JsonValue();
}

template <json::NamedEnum E>
JsonValue enum_value(E e) {
  return JsonValue(std::string(json::enum_text(e)));
}

// What the registry knows about the given ids: loaded or not, and the
// version the loaded plugin reports.
struct Loaded {
  std::set<std::string> ids;
  std::map<std::string, std::string> versions;
};

// Parameters are taken by value because they must live in the coroutine frame across the await.
// One lock acquisition covers the whole id list, so the answers agree with each other. The set and
// the map are filled independently: an id can be loaded yet have no version entry.
rt::Awaitable<Loaded> read_loaded(std::shared_ptr<registry::SharedPluginRegistry> registry,
                                  std::vector<std::string> ids) {
  Loaded out;
  auto guard = co_await registry->lock();
  for (const auto& id : ids) {
    if (guard->is_loaded(id)) out.ids.insert(id);
    if (auto meta = guard->plugin_metadata(id)) out.versions.emplace(id, meta->version);
  }
  co_return out;
}

std::optional<std::string> find_version(const Loaded& loaded, const std::string& id) {
  auto it = loaded.versions.find(id);
  if (it == loaded.versions.end()) return std::nullopt;
  return it->second;
}

std::string lock_failed() { return lifecycle::store_lock_failed_text(); }
}  // namespace

// The order of the tests decides when several states apply. A quarantined plugin that is also
// disabled reports quarantined, and an enabled one with both a failed load and a pending restart
// reports pending_restart, not failed. A health status not tested here ends up as ready.
PluginReadiness plugin_readiness(const ManagedPlugin& plugin) {
  if (plugin.health.status == PluginHealthStatus::quarantined) return PluginReadiness::quarantined;
  if (!plugin.enabled) return PluginReadiness::disabled;
  if (plugin.activation == PluginActivation::pending_restart) return PluginReadiness::pending_restart;
  if (plugin.health.status == PluginHealthStatus::load_failed) return PluginReadiness::failed;
  return PluginReadiness::ready;
}

JsonValue to_json(const PluginHealthInfo& info) {
  const auto& h = info.entry.health;
  JsonValue j = JsonValue::object();
  j["id"] = info.entry.id;
  j["status"] = enum_value(h.status);
  j["extension"] = json::Codec<ExtensionHealth>::write(h.extension);
  j["failureCount"] = h.failure_count;
  j["quarantineReason"] = h.quarantine_reason ? enum_value(*h.quarantine_reason) : JsonValue();
  j["lastError"] = h.last_error ? JsonValue(*h.last_error) : JsonValue();
  j["lastSuccessAt"] = time_or_null(h.last_success_at);
  j["quarantinedAt"] = time_or_null(h.quarantined_at);
  j["activation"] = enum_value(info.entry.activation);
  j["readiness"] = enum_value(plugin_readiness(info.entry));
  j["hasPrevious"] = info.has_previous;
  j["isLoaded"] = info.is_loaded;
  // The other optional values are written as null; this key is left out entirely when no version
  // is known.
  if (info.loaded_version) j["loadedVersion"] = *info.loaded_version;
  return j;
}

rt::Awaitable<JsonReply> get_all_plugin_health(std::shared_ptr<PluginStoreMutex> store,
                                               std::shared_ptr<registry::SharedPluginRegistry> runtime) {
  std::vector<ManagedPlugin> entries;
  {
    auto guard = store->lock();
    if (!guard) co_return fail(lock_failed());
    for (const auto& [id, plugin] : (*guard)->data.plugins) entries.push_back(plugin);
  }
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  auto loaded = co_await read_loaded(runtime, std::move(ids));
  JsonValue out = JsonValue::array();
  for (auto& e : entries) {
    // The initialisers follow the member order of PluginHealthInfo. Two neighbouring members are
    // bool, so swapping them in the struct would still compile and exchange their meaning here.
    PluginHealthInfo info{e, has_previous_payload(e.paths.active), loaded.ids.contains(e.id), find_version(loaded, e.id)};
    out.push_back(to_json(info));
  }
  co_return out;
}

rt::Awaitable<JsonReply> get_plugin_health(std::shared_ptr<PluginStoreMutex> store,
                                           std::shared_ptr<registry::SharedPluginRegistry> runtime,
                                           std::string plugin_id) {
  if (auto ok = validate_plugin_id(plugin_id); !ok) co_return fail(ok.error());
  PluginHealthInfo info;
  {
    auto guard = store->lock();
    if (!guard) co_return fail(lock_failed());
    const ManagedPlugin* entry = (*guard)->get(plugin_id);
    if (entry == nullptr) co_return fail(plugin_not_found_text(plugin_id));
    // The pointer leads into the guarded store, so the entry is copied before the scope ends;
    // nothing after the await may use it.
    info.entry = *entry;
    info.has_previous = has_previous_payload(entry->paths.active);
  }
  std::vector<std::string> ids{plugin_id};
  auto loaded = co_await read_loaded(runtime, std::move(ids));
  info.is_loaded = loaded.ids.contains(plugin_id);
  info.loaded_version = find_version(loaded, plugin_id);
  co_return to_json(info);
}

rt::Awaitable<JsonReply> list_installed_plugins(std::shared_ptr<PluginStoreMutex> store,
                                                std::shared_ptr<registry::SharedPluginRegistry> runtime) {
  std::vector<InstalledPluginInfo> list;
  {
    auto guard = store->lock();
    if (!guard) co_return fail(lock_failed());
    for (const auto& [id, p] : (*guard)->data.plugins) {
      InstalledPluginInfo info;
      info.id = p.id;
      info.name = p.name;
      info.version = p.version;
      info.enabled = p.enabled;
      info.install_date = p.install_date;
      info.plugin_path = p.paths.active;
      info.platform = p.platform;
      info.arch = p.arch;
      info.health_status = p.health.status;
      info.activation = p.activation;
      // Readiness depends on store data alone, so it is settled under the lock, from the same
      // entry as the fields around it.
      info.readiness = plugin_readiness(p);
      info.plugin_api_version = p.plugin_api_version;
      info.source = p.source;
      list.push_back(std::move(info));
    }
  }
  std::vector<std::string> ids;
  for (const auto& i : list) ids.push_back(i.id);
  auto loaded = co_await read_loaded(runtime, std::move(ids));
  JsonValue out = JsonValue::array();
  for (auto& info : list) {
    // Filled in only now, since the registry is awaited after the store lock is released. It stays
    // empty when the registry has no metadata for the id.
    info.loaded_version = find_version(loaded, info.id);
    // One entry that cannot be converted fails the whole list instead of being left out.
    auto value = json::to_value(info);
    if (!value) co_return fail(value.error().text());
    out.push_back(std::move(*value));
  }
  co_return out;
}

JsonReply is_plugin_enabled(std::shared_ptr<PluginStoreMutex> store, std::string plugin_id) {
  auto guard = store->lock();
  if (!guard) return fail(lock_failed());
  return JsonValue((*guard)->is_enabled(plugin_id));
}

JsonReply report_extension_health(std::shared_ptr<PluginStoreMutex> store, std::string plugin_id, bool loaded,
                                  std::optional<std::string> error) {
  if (auto ok = validate_plugin_id(plugin_id); !ok) return fail(ok.error());
  auto guard = store->lock();
  if (!guard) return fail(lock_failed());
  // An error passed together with loaded == true is ignored. The default text replaces only an
  // absent error; an empty string is kept as given.
  const ExtensionHealth health =
      loaded ? ExtensionHealth::loaded() : ExtensionHealth::failed(error.value_or("Extension failed to load"));
  if (auto saved = (*guard)->record_extension_health(plugin_id, health); !saved) return fail(saved.error());
  return JsonValue();
}

rt::Awaitable<JsonReply> clear_plugin_quarantine(std::shared_ptr<registry::SharedPluginRegistry> registry,
                                                 std::shared_ptr<PluginStoreMutex> store, std::string plugin_id,
                                                 std::shared_ptr<shell::AppHandle> app) {
  if (auto ok = validate_plugin_id(plugin_id); !ok) co_return fail(ok.error());
  {
    // The store comes first: if it refuses, the command ends with the strikes untouched, no reload
    // tried and no event sent.
    auto guard = store->lock();
    if (!guard) co_return fail(lock_failed());
    if (auto cleared = (*guard)->clear_quarantine(plugin_id); !cleared) co_return fail(cleared.error());
  }
  // Strikes go before the reload, so the fresh start does not carry the old ones. When the app
  // holds them as state they are reached without awaiting the registry lock; otherwise the
  // registry's own strikes are cleared under it.
  if (auto strikes = app->try_state<registry::SessionStrikes>()) {
    strikes->clear(plugin_id);
  } else {
    auto guard = co_await registry->lock();
    guard->strikes()->clear(plugin_id);
  }
  // An error from here returns early, with the quarantine and strikes already cleared and no event
  // emitted.
  auto root = plugin_context_from_app(app);
  if (!root) co_return fail(root.error());
  // A failed reload does not fail the command. The outcome is kept for the event, and the reply is
  // still null on success of the emit.
  auto reloaded = co_await lifecycle::reload_plugin_entry(registry, plugin_id, *root, app);

  JsonValue event = JsonValue::object();
  event["event"] = "quarantine_cleared";
  event["plugin_id"] = plugin_id;
  if (reloaded) {
    kHealthLog.info("plugin '{}' reloaded after quarantine clear", plugin_id);
    lifecycle::clear_pending_restart(*store, plugin_id);
    event["reloaded"] = true;
  } else {
    kHealthLog.warn("plugin '{}' reload after quarantine clear failed: {}", plugin_id, reloaded.error());
    // Best effort: a failed lock skips the mark and its result is discarded, so the event still
    // goes out with the reload error.
    if (auto guard = store->lock()) (void)(*guard)->mark_pending_restart(plugin_id);
    event["reloaded"] = false;
    event["reload_error"] = reloaded.error();
  }
  // The clearing and the reload attempt have already taken effect here, so this error means only
  // that the event could not be sent; nothing is rolled back.
  if (auto sent = app->emit("plugin:state_changed", event); !sent) {
    co_return fail("Failed to emit event: " + sent.error());
  }
  co_return JsonValue();
}

}  // namespace vorn::plugins::commands
