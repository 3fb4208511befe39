/*
 * Connects plugin commands to callers and takes plugins out again without closing a library under
 * running code. register_plugin gives the record and its routes one shared counter;
 * acquire_command_route raises it, and the token it returns lowers it on release. Removal erases
 * the routes first, so no new command can start and the counter can drain to 0 before the library
 * goes. The plugin's metadata(), post_init() and shutdown() run under the instance's mutex and
 * inside call_guarded, so an exception becomes a logged or returned text and does not poison that
 * mutex.
 */
#include "plugin_host/registry/plugin_registry.hpp"

#include <vorn/log/log.hpp>

#include "plugin_host/registry/panic_guard.hpp"
#include "vorn/base/utf8.hpp"

namespace vorn::plugins::registry {

namespace {
const vorn::log::Logger kLoadLog("Vorn::plugins::registry::load");
const vorn::log::Logger kUnloadLog("Vorn::plugins::registry::unload");
const vorn::log::Logger kDispatchLog("Vorn::plugins::registry::dispatch");

// The closing colon ends the id, so the prefix for "a" does not match the keys of "ab".
std::string route_prefix(std::string_view plugin_id) { return "plugin:" + std::string(plugin_id) + ":"; }

}  // namespace

// Reachable for the life of the process on purpose (never destroyed).
void keep_library_mapped_forever(RegisteredPlugin record) {
  static auto* kept = new std::vector<RegisteredPlugin>();
  static auto* kept_mutex = new std::mutex();
  // The list has its own mutex because this free function does not rely on the registry lock.
  std::lock_guard lock(*kept_mutex);
  kept->push_back(std::move(record));
}

// For "demo" and "run" the key is "plugin:demo:run".
std::string route_key(std::string_view plugin_id, std::string_view command) {
  std::string key = route_prefix(plugin_id);
  key.append(command);
  return key;
}

// An empty list gives []. The items a"b and c give ["a\"b", "c"]; other characters, line breaks
// included, pass through unchanged.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

// The parts are compared separately, not as one joined text, so ("a:b", "c") and ("a", "b:c") stay
// different.
bool queue_adapter_key_eq(std::string_view plugin_a, std::string_view command_a, std::string_view plugin_b,
                          std::string_view command_b) noexcept {
  return plugin_a == plugin_b && command_a == command_b;
}

// ---------------------------------------------------------------------------
// InFlightToken

InFlightToken::InFlightToken(std::shared_ptr<InFlightCounter> counter,
                             std::shared_ptr<const plugin_api::PluginCommand> command, std::string plugin_id)
    : counter_(std::move(counter)), command_(std::move(command)), plugin_id_(std::move(plugin_id)) {}

// Moving leaves the source's counter null, so its destructor releases nothing and one acquired
// route is lowered exactly once.
InFlightToken::InFlightToken(InFlightToken&& o) noexcept
    : counter_(std::move(o.counter_)), command_(std::move(o.command_)), plugin_id_(std::move(o.plugin_id_)) {}

InFlightToken& InFlightToken::operator=(InFlightToken&& o) noexcept {
  if (this != &o) {
    // Gives back the count this token already holds; the self-check above keeps a self-move from
    // ending its own command.
    release();
    counter_ = std::move(o.counter_);
    command_ = std::move(o.command_);
    plugin_id_ = std::move(o.plugin_id_);
  }
  return *this;
}

void InFlightToken::release() noexcept {
  // A null counter marks an empty token, which makes a second release a no-op.
  if (!counter_) return;
  // The command (plugin code) goes first: once the counter reads 0 the
  // unloader may close the library.
  command_.reset();
  auto counter = std::move(counter_);
  counter_.reset();
  // The release half of the ordering publishes the dropped command to the thread that then reads
  // 0. The local pointer keeps the counter alive for this step even if the record and routes are
  // gone.
  counter->fetch_sub(1, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------
// PluginRegistry

PluginRegistry::PluginRegistry(std::shared_ptr<SessionStrikes> strikes) : strikes_(std::move(strikes)) {
  // The strike methods call through this pointer without a check, so a null argument is replaced
  // by a fresh object.
  if (!strikes_) strikes_ = SessionStrikes::create();
}

PluginRegistry::~PluginRegistry() {
  // Routes hold plugin code: they go before the records close the libraries.
  routes_.clear();
  // Dropping a record ends its instance unless a caller still holds the shared pointer from
  // plugin_instance or loaded_instances.
  loaded_.clear();
}

std::shared_ptr<SharedPluginRegistry> PluginRegistry::create(std::shared_ptr<SessionStrikes> strikes) {
  return std::make_shared<SharedPluginRegistry>(std::move(strikes));
}

void PluginRegistry::add_static_plugin(std::unique_ptr<plugin_api::Plugin> plugin) {
  if (plugin) static_plugins_.push_back(std::move(plugin));
}

std::vector<std::unique_ptr<plugin_api::Plugin>> PluginRegistry::take_static_plugins() {
  // Leaves an empty list behind, so a second call returns nothing.
  return std::exchange(static_plugins_, {});
}

bool PluginRegistry::is_loaded(std::string_view plugin_id) const { return loaded_.contains(plugin_id); }

plugin_api::PluginError already_loaded_error(std::string_view plugin_id) {
  return plugin_api::PluginError::message("Plugin '" + std::string(plugin_id) +
                                          "' is already loaded; unload it before loading it again");
}

// The claim is taken last, so a refusal for a parked or loaded id leaves nothing to undo. A claim
// kept until registration means a second load meets either the claim or the record, with no gap
// between them.
Result<LoadClaim, plugin_api::PluginError> PluginRegistry::claim_for_load(std::string_view plugin_id) const {
  using plugin_api::PluginError;
  if (auto ok = check_not_parked(plugin_id); !ok) return fail(ok.error());
  if (is_loaded(plugin_id)) return fail(already_loaded_error(plugin_id));
  LoadClaim claim = load_claims_->try_claim(plugin_id);
  if (!claim.held()) return fail(PluginError::message("Plugin '" + std::string(plugin_id) + "' is already being loaded"));
  return claim;
}

Result<std::vector<std::string>, plugin_api::PluginError> PluginRegistry::register_plugin(
    RegisteredPlugin record, std::vector<plugin_api::PluginCommand> commands) {
  // Checked before any route is touched; otherwise a refused load would replace the routes of the
  // plugin that is already running.
  if (loaded_.contains(record.id)) return fail(already_loaded_error(record.id));
  // Routes copy this pointer and acquire_command_route dereferences it, so it must be set before
  // the loop.
  if (!record.in_flight) record.in_flight = std::make_shared<InFlightCounter>(0);
  std::vector<std::string> keys;
  keys.reserve(commands.size());
  for (auto& command : commands) {
    // The name has to be read before the command is moved from below.
    std::string key = route_key(record.id, command.name);
    kLoadLog.debug("    📝 Registering command: {}", key);
    // Shared, so a token can keep the command alive after its route has been erased.
    auto shared = std::make_shared<const plugin_api::PluginCommand>(std::move(command));
    routes_.insert_or_assign(key, Route{std::move(shared), record.in_flight, record.id});
    // A repeated name is listed again: commands run, stop, run return three keys but leave two
    // routes, with the last run in place.
    keys.push_back(std::move(key));
  }
  std::string id = record.id;
  loaded_.emplace(std::move(id), std::move(record));
  return keys;
}

std::optional<InFlightToken> PluginRegistry::acquire_command_route(std::string_view key) {
  auto it = routes_.find(key);
  if (it == routes_.end()) return std::nullopt;
  // Counted while the caller still holds the registry lock. An unload under the same lock
  // therefore sees the raised counter or has already removed the route; a command cannot slip in
  // between.
  it->second.in_flight->fetch_add(1, std::memory_order_acq_rel);
  return InFlightToken(it->second.in_flight, it->second.command, it->second.plugin_id);
}

std::vector<std::string> PluginRegistry::list_loaded_plugin_ids() const {
  std::vector<std::string> ids;
  ids.reserve(loaded_.size());
  for (const auto& [id, _] : loaded_) ids.push_back(id);
  kDispatchLog.debug("🔍 Plugin registry contains {} plugins: {}", ids.size(), debug_list(ids));
  return ids;
}

std::vector<std::string> PluginRegistry::list_plugin_commands(std::string_view plugin_id) const {
  const std::string prefix = route_prefix(plugin_id);
  std::vector<std::string> names;
  // The map is sorted, so one plugin's keys lie side by side: the scan starts at the first key not
  // below the prefix and stops at the first one without it.
  for (auto it = routes_.lower_bound(prefix); it != routes_.end() && it->first.starts_with(prefix); ++it) {
    names.push_back(it->first.substr(prefix.size()));
  }
  return names;
}

std::optional<std::filesystem::path> PluginRegistry::plugin_library_path(std::string_view plugin_id) const {
  auto it = loaded_.find(plugin_id);
  if (it == loaded_.end() || it->second.statically_linked) return std::nullopt;
  return it->second.library_path;
}

// Each failure is logged and ends as an empty result, so a caller can tell it from an unknown id
// only through the log.
std::optional<PluginMetadata> PluginRegistry::plugin_metadata(std::string_view plugin_id) const {
  auto it = loaded_.find(plugin_id);
  if (it == loaded_.end()) return std::nullopt;
  // Waits for whoever holds the plugin's mutex, and the caller's registry lock stays held during
  // that wait.
  auto guard = it->second.instance->lock(plugin_id);
  if (!guard) {
    kDispatchLog.warn("skipping metadata; plugin mutex poisoned plugin_id={} error={}", plugin_id, guard.error());
    return std::nullopt;
  }
  auto text = call_guarded([&] { return (*guard)->plugin()->metadata(); });
  if (!text) {
    kDispatchLog.warn("skipping metadata; metadata() panicked plugin_id={} error={}", plugin_id, text.error());
    return std::nullopt;
  }
  auto meta = read_plugin_metadata(vorn::utf8::to_valid_lossy(*text));
  if (!meta) {
    kDispatchLog.warn("skipping metadata; unreadable metadata plugin_id={} error={}", plugin_id, meta.error().text());
    return std::nullopt;
  }
  return std::move(*meta);
}

// The counter is shared, so a caller can go on watching it after the record has left the registry.
std::shared_ptr<InFlightCounter> PluginRegistry::in_flight_counter(std::string_view plugin_id) const {
  auto it = loaded_.find(plugin_id);
  return it == loaded_.end() ? nullptr : it->second.in_flight;
}

PostInitOutcome run_post_init(LockedInstance& instance, std::string_view plugin_id) {
  auto guard = instance.lock(plugin_id);
  if (!guard) return {PostInitOutcome::Status::LockPoisoned, plugin_api::PluginError::message(guard.error())};
  // The instance may have been destroyed before the lock was gained; the default outcome reads
  // NotLoaded, which callers treat like success.
  if ((*guard)->plugin() == nullptr) return {};
  // Two layers come back: the outer one fails when post_init() throws, the inner one carries the
  // error the plugin returned itself.
  auto result = call_guarded([&] { return (*guard)->plugin()->post_init(); });
  if (!result) {
    return {PostInitOutcome::Status::Failed,
            plugin_api::PluginError::message("Plugin '" + std::string(plugin_id) +
                                             "' panicked in post_init(): " + result.error())};
  }
  if (!*result) return {PostInitOutcome::Status::Failed, std::move(result->error())};
  return {PostInitOutcome::Status::Succeeded, {}};
}

// Runs plugin code while the caller holds the registry lock. To run it without that lock, take
// plugin_instance first and pass it to run_post_init.
PostInitOutcome PluginRegistry::post_init_plugin(std::string_view plugin_id) {
  auto it = loaded_.find(plugin_id);
  if (it == loaded_.end()) return {};
  return run_post_init(*it->second.instance, plugin_id);
}

// The pointer keeps the LockedInstance alive, not the plugin inside it: after an unload plugin()
// may be null, so check it under the lock.
std::shared_ptr<LockedInstance> PluginRegistry::plugin_instance(std::string_view plugin_id) const {
  auto it = loaded_.find(plugin_id);
  return it == loaded_.end() ? nullptr : it->second.instance;
}

std::vector<std::pair<std::string, std::shared_ptr<LockedInstance>>> PluginRegistry::loaded_instances() const {
  std::vector<std::pair<std::string, std::shared_ptr<LockedInstance>>> out;
  out.reserve(loaded_.size());
  for (const auto& [id, record] : loaded_) out.emplace_back(id, record.instance);
  return out;
}

void PluginRegistry::mark_plugin_loaded_at(std::string_view plugin_id) {
  // A reload overwrites the earlier instant. Unloading does not erase it, so the id keeps its last
  // load time.
  load_instants_.insert_or_assign(std::string(plugin_id), std::chrono::steady_clock::now());
}

std::optional<std::chrono::steady_clock::time_point> PluginRegistry::plugin_loaded_at(std::string_view plugin_id) const {
  auto it = load_instants_.find(plugin_id);
  if (it == load_instants_.end()) return std::nullopt;
  return it->second;
}

// Nothing takes an id out of this set again, so claim_for_load refuses it for the life of the
// registry.
void PluginRegistry::mark_library_parked(std::string_view plugin_id) { parked_.emplace(plugin_id); }

bool PluginRegistry::is_parked(std::string_view plugin_id) const { return parked_.contains(plugin_id); }

Result<void, plugin_api::PluginError> PluginRegistry::check_not_parked(std::string_view plugin_id) const {
  if (!parked_.contains(plugin_id)) return {};
  return fail(plugin_api::PluginError::message(
      "Plugin '" + std::string(plugin_id) +
      "' library was parked after an unload drain timeout; restart the app to remount it (in-process remount is "
      "unsafe)"));
}

std::shared_ptr<rt::AsyncMutex> PluginRegistry::plugin_lifecycle_lock(std::string_view plugin_id) {
  // Guards just the map lookup. The returned lock is taken after this mutex is free, and since
  // entries stay, callers for the same id share one lock.
  std::lock_guard lock(lifecycle_mutex_);
  auto it = lifecycle_locks_.find(plugin_id);
  if (it == lifecycle_locks_.end()) {
    it = lifecycle_locks_.emplace(std::string(plugin_id), std::make_shared<rt::AsyncMutex>()).first;
  }
  return it->second;
}

std::size_t PluginRegistry::remove_routes_of(std::string_view plugin_id) {
  const std::string prefix = route_prefix(plugin_id);
  std::size_t removed = 0;
  auto it = routes_.lower_bound(prefix);
  while (it != routes_.end() && it->first.starts_with(prefix)) {
    // Erasing returns the next iterator, so the walk stays valid. Commands already running keep
    // their handler through their token.
    it = routes_.erase(it);
    ++removed;
  }
  return removed;
}

// Both refusals come before any change. On success the caller owns the record and must keep it
// until the in-flight counter reads 0, because dropping it can close the library.
Result<RegisteredPlugin, plugin_api::PluginError> PluginRegistry::remove_plugin_from_registry(
    std::string_view plugin_id) {
  auto it = loaded_.find(plugin_id);
  if (it == loaded_.end()) {
    return fail(plugin_api::PluginError::message("Plugin not loaded: " + std::string(plugin_id)));
  }
  if (it->second.statically_linked) {
    return fail(plugin_api::PluginError::message("Plugin '" + std::string(plugin_id) +
                                                 "' is statically linked and cannot be unloaded at runtime"));
  }
  kUnloadLog.info("🔌 Unloading plugin '{}' — removing from registry ({} command(s) in flight)", plugin_id,
                  it->second.in_flight->load());
  const std::size_t removed = remove_routes_of(plugin_id);
  kUnloadLog.debug("  Deregistered {} command(s) for plugin '{}'", removed, plugin_id);
  // Moved out before the erase, which would otherwise destroy the record and with it the instance.
  // The id is still read afterwards, so it must not be a view of text owned by the map.
  RegisteredPlugin record = std::move(it->second);
  loaded_.erase(it);
  kUnloadLog.info("  Plugin '{}' removed from registry — awaiting drain", plugin_id);
  return record;
}

void PluginRegistry::retire_plugin_in_place(std::string_view plugin_id) {
  // Done before the lookup, so leftover routes go even when the id has no record.
  remove_routes_of(plugin_id);
  auto it = loaded_.find(plugin_id);
  if (it == loaded_.end()) return;
  RegisteredPlugin record = std::move(it->second);
  loaded_.erase(it);
  // Comes before the mutex is taken because it waits for running event handlers, and it also
  // refuses new registrations during shutdown().
  record.instance->remove_event_handlers();
  {
    // The inner scope frees the mutex before it is locked again below; std::mutex is not
    // recursive, so holding both guards would deadlock.
    auto guard = record.instance->lock(plugin_id);
    if (guard) {
      auto result = call_guarded([&] { return (*guard)->plugin()->shutdown(); });
      if (!result) {
        kLoadLog.warn("shutdown() panicked after post_init failure for '{}': {}", plugin_id, result.error());
      } else if (!*result) {
        kLoadLog.warn("shutdown() after post_init failure for '{}': {}", plugin_id, result->error().display());
      }
    }
  }
  // With the routes gone no new token can raise the counter, so a 0 read here is final.
  if (record.in_flight->load() != 0) {
    // A command still runs in the library: closing it now would crash.
    kLoadLog.warn("'{}' retired with {} command(s) in flight; library kept mapped", plugin_id,
                  record.in_flight->load());
    // The instance stays undestroyed along with the library, since the running command may still
    // use both.
    keep_library_mapped_forever(std::move(record));
    return;
  }
  // Destroying explicitly ends the plugin even if another caller still shares the instance; that
  // caller then finds plugin() null. If the mutex is poisoned, the work falls to the destructor
  // once the last owner lets go.
  auto guard = record.instance->lock(plugin_id);
  if (guard) {
    (*guard)->destroy_instance();
    (*guard)->close_library();
  }
}

void shutdown_loaded_instance(std::string_view plugin_id, LockedInstance& instance) {
  auto guard = instance.lock(plugin_id);
  if (!guard) {
    kUnloadLog.info("  Shutting down plugin: {}", plugin_id);
    kUnloadLog.error("    ❌ Failed to shutdown plugin {}: {}", plugin_id, guard.error());
    return;
  }
  // Unloaded meanwhile (the exit pass runs without the registry lock), or
  // shut down already by an earlier pass (the exit request's, then the
  // teardown's).
  if ((*guard)->plugin() == nullptr || (*guard)->was_shut_down()) return;
  kUnloadLog.info("  Shutting down plugin: {}", plugin_id);
  (*guard)->mark_shut_down();
  // The flag is set before the call, so a shutdown() that fails or throws is not tried again by a
  // later pass.
  auto result = call_guarded([&] { return (*guard)->plugin()->shutdown(); });
  if (!result) {
    kUnloadLog.error("    ❌ Plugin '{}' shutdown() panicked: {}", plugin_id, result.error());
  } else if (!*result) {
    kUnloadLog.error("    ❌ Failed to shutdown plugin {}: {}", plugin_id, result->error().display());
  }
}

void PluginRegistry::shutdown_all() {
  kUnloadLog.info("🛑 Shutting down all plugins...");
  // One plugin's failure is logged and the loop goes on to the next; the instances and libraries
  // stay in place.
  for (auto& [id, record] : loaded_) shutdown_loaded_instance(id, *record.instance);
}

}  // namespace vorn::plugins::registry
