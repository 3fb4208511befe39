/*
 * Builds what the host hands to a plugin: its directories, the shared services, and scopes that
 * tie its event subscriptions and capabilities to its id. plugin_context_from_app collects the
 * services from the application into a root context, and for_plugin derives a plugin's context
 * from that root. Capabilities are kept in one shared CapabilityRegistry, which a plugin reaches
 * through a CapabilityScope that refuses further entries once closed. A process-wide slot holds
 * one host until teardown and cannot be filled again afterwards.
 */
#include "plugin_host/context.hpp"

#include <atomic>
#include <system_error>

#include <vorn/log/log.hpp>
#include <vorn/shell/core/app_handle.hpp>

#include "events/bus.hpp"
#include "events/plugin_subscriptions.hpp"
#include "plugin_store/plugin_id.hpp"

namespace vorn::plugins {

namespace fs = std::filesystem;
using plugin_api::PluginHostError;

namespace {
const vorn::log::Logger kContextLog("Vorn::plugins::context");

// Allocated and never freed, so no static destructor releases the host at process exit; emptying
// the slot is left to clear_global_plugin_host.
std::shared_ptr<plugin_api::PluginHostContext>& global_host_slot() {
  static auto* slot = new std::shared_ptr<plugin_api::PluginHostContext>();
  return *slot;
}
/// Set once the slot was emptied at teardown; guarded by global_host_mutex.
bool& global_host_closed() {
  static bool closed = false;
  return closed;
}
std::mutex& global_host_mutex() {
  static std::mutex m;
  return m;
}

vorn::log::Level to_log_level(plugin_api::LogLevel level) {
  switch (level) {
    case plugin_api::LogLevel::Trace: return vorn::log::Level::Trace;
    case plugin_api::LogLevel::Debug: return vorn::log::Level::Debug;
    case plugin_api::LogLevel::Info: return vorn::log::Level::Info;
    case plugin_api::LogLevel::Warn: return vorn::log::Level::Warn;
    case plugin_api::LogLevel::Error: return vorn::log::Level::Error;
  }
  // Reached only by a value outside the enum, such as one cast from an integer; it is logged as
  // Error.
  return vorn::log::Level::Error;
}

// Directories are made with 0777 before the umask (create_directories' mode).
Result<void, std::string> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    // An error does not count when the directory is there after all, for instance because another
    // thread has just made it.
    if (fs::is_directory(dir)) return {};
    return fail(ec.message());
  }
  return {};
}
}  // namespace

// ---------------------------------------------------------------------------
// CapabilityRegistry

void CapabilityRegistry::register_capability(plugin_api::PluginCapabilityInfo info) {
  // Holds at most one entry per plugin and kind. Registering the pair again replaces the old entry
  // and moves it to the end, which matters to find().
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return e.plugin_id == info.plugin_id && e.kind == info.kind; });
  entries_.push_back(std::move(info));
}

std::optional<plugin_api::PluginCapabilityInfo> CapabilityRegistry::find(plugin_api::CapabilityKind kind) const {
  std::lock_guard lock(mutex_);
  // The earliest entry of a kind wins. If A and then B register the same kind, A is found; if A
  // registers again, its entry moves behind B's and B is found.
  for (const auto& e : entries_) {
    if (e.kind == kind) return e;
  }
  return std::nullopt;
}

void CapabilityRegistry::clear_plugin(std::string_view plugin_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return e.plugin_id == plugin_id; });
}

std::vector<plugin_api::PluginCapabilityInfo> CapabilityRegistry::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

// ---------------------------------------------------------------------------
// CapabilityScope

CapabilityScope::CapabilityScope(std::shared_ptr<CapabilityRegistry> registry, std::string plugin_id)
    : registry_(std::move(registry)), plugin_id_(std::move(plugin_id)) {}

// The lock is held across the registry call, so close() cannot slip in between the check and the
// insertion and leave an entry behind after the plugin was cleared. The order is the scope's mutex
// first, then the registry's.
bool CapabilityScope::register_capability(plugin_api::PluginCapabilityInfo info) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    kContextLog.warn("register_capability refused: plugin '{}' is unloading", plugin_id_);
    return false;
  }
  registry_->register_capability(std::move(info));
  return true;
}

// Only the first call clears. A repeated close therefore cannot remove entries that a newer scope
// has since registered under the same id.
void CapabilityScope::close() noexcept {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  registry_->clear_plugin(plugin_id_);
}

// ---------------------------------------------------------------------------
// PluginContext

PluginContext PluginContext::create_root(fs::path base_dir, PluginHostServices services) {
  // The plugin id, the per-plugin directories and both scopes stay unset. A capability registered
  // through a root goes straight to the shared registry.
  PluginContext c;
  c.base_dir_ = std::move(base_dir);
  c.services_ = std::move(services);
  return c;
}

// For base "/app" and id "demo" this gives "/app/data/demo", "/app/cache/demo", "/app/temp/demo"
// and, for the configuration, "/app/plugins/demo", the same path as plugin_dir. Nothing is created
// on disk until an ensure call. The id is joined as it stands, so it must have been validated
// before.
PluginContext PluginContext::for_plugin(const PluginContext& root, std::string_view plugin_id) {
  PluginContext c;
  c.base_dir_ = root.base_dir_;
  c.data_dir_ = root.base_dir_ / "data" / plugin_id;
  c.cache_dir_ = root.base_dir_ / "cache" / plugin_id;
  c.temp_dir_ = root.base_dir_ / "temp" / plugin_id;
  c.config_dir_ = root.base_dir_ / "plugins" / plugin_id;
  c.plugin_id_ = std::string(plugin_id);
  c.services_ = root.services_;
  // Each call makes new scopes, so a plugin loaded again does not inherit a closed one. Without a
  // bus or a capability registry the matching scope stays null, and the methods below check for
  // that.
  if (c.services_.event_bus) {
    c.subscriptions_ = std::make_shared<events::PluginSubscriptions>(c.services_.event_bus, std::string(plugin_id));
  }
  if (c.services_.capabilities) {
    c.capabilities_ = std::make_shared<CapabilityScope>(c.services_.capabilities, std::string(plugin_id));
  }
  return c;
}

// The qualification is needed: a plain plugins_dir would name this member, which takes no
// argument.
fs::path PluginContext::plugins_dir() const { return plugins::plugins_dir(base_dir_); }

// `kind` serves only the error text. An unscoped context is refused before the disk is touched,
// since it has no directories of its own.
plugin_api::PluginResult<void, PluginHostError> PluginContext::ensure(std::string_view kind, const fs::path& dir) const {
  if (!is_scoped()) return std::unexpected(PluginHostError::context(std::string(kNotScopedText)));
  auto made = make_dirs(dir);
  if (!made) {
    return std::unexpected(PluginHostError::context("Failed to create plugin " + std::string(kind) + " dir at " +
                                                    dir.string() + ": " + made.error()));
  }
  return {};
}

plugin_api::PluginResult<void, PluginHostError> PluginContext::ensure_data_dir() const { return ensure("data", data_dir_); }
plugin_api::PluginResult<void, PluginHostError> PluginContext::ensure_cache_dir() const {
  return ensure("cache", cache_dir_);
}
plugin_api::PluginResult<void, PluginHostError> PluginContext::ensure_temp_dir() const { return ensure("temp", temp_dir_); }
plugin_api::PluginResult<void, PluginHostError> PluginContext::ensure_config_dir() const {
  return ensure("config", config_dir_);
}

// Stops at the first failure and leaves the directories made so far. Calling it again is fine, as
// an existing directory counts as success.
plugin_api::PluginResult<void, PluginHostError> PluginContext::ensure_dirs() const {
  if (auto r = ensure_config_dir(); !r) return r;
  if (auto r = ensure_data_dir(); !r) return r;
  if (auto r = ensure_cache_dir(); !r) return r;
  return ensure_temp_dir();
}

std::shared_ptr<plugin_api::EventEmitter> PluginContext::event_bus() const { return services_.event_bus; }
std::shared_ptr<plugin_api::DownloadSessionHost> PluginContext::download_registry() const {
  return services_.download_registry;
}
std::shared_ptr<plugin_api::GraphQLClientHandle> PluginContext::graphql_client() const {
  return services_.graphql_client;
}

// A borrowed pointer under a type name, null when there is no application handle. It does not keep
// the application alive; the shared pointer in services_ does.
plugin_api::TypedRef PluginContext::app_handle() const {
  return plugin_api::TypedRef{kAppHandleTypeName, services_.app_handle.get()};
}

void PluginContext::log(plugin_api::LogLevel level, std::string_view target, std::string_view message) const {
  const vorn::log::Logger logger{std::string(target)};
  const auto l = to_log_level(level);
  if (logger.enabled(l)) logger.write(l, message);
}

void PluginContext::register_capability(plugin_api::PluginCapabilityInfo info) const {
  // Through a scope, the entry is refused once the plugin is unloading. That refusal is logged by
  // the scope and not returned to the plugin.
  if (capabilities_) {
    (void)capabilities_->register_capability(std::move(info));
  } else if (services_.capabilities) {
    services_.capabilities->register_capability(std::move(info));
  }
}

// Searches the shared registry and not the scope, so a plugin also finds what other plugins
// registered.
std::optional<plugin_api::PluginCapabilityInfo> PluginContext::find_capability(plugin_api::CapabilityKind kind) const {
  if (!services_.capabilities) return std::nullopt;
  return services_.capabilities->find(kind);
}

// Reads the slot at each call, so a dispatcher put there after this context was made is still
// found.
std::shared_ptr<plugin_api::PluginDispatcher> PluginContext::dispatcher() const {
  return services_.dispatcher_slot ? services_.dispatcher_slot->get() : nullptr;
}

std::shared_ptr<plugin_api::DispatcherSlot> PluginContext::dispatcher_slot() const { return services_.dispatcher_slot; }

void PluginContext::subscribe_event(std::string_view event, plugin_api::EventHandler handler) const {
  // A scoped handler goes through subscriptions_, under the plugin's id; with no event bus it is
  // dropped. Only an unscoped context reaches the unowned subscription below, which belongs to no
  // plugin.
  if (plugin_id_ && is_scoped()) {
    if (subscriptions_) (void)subscriptions_->subscribe(event, std::move(handler));
    return;
  }
  kContextLog.warn("subscribe_event on unscoped PluginContext — handler will not be cleared on unload event_name={}", event);
  if (services_.event_bus) services_.event_bus->subscribe_unowned(event, std::move(handler));
}

// Only the application handle and its data directory are required. A service the application does
// not manage stays null, and the context's methods cope with its absence.
Result<PluginContext, std::string> plugin_context_from_app(const std::shared_ptr<shell::AppHandle>& app) {
  if (!app) return fail("Failed to get app data directory: no application handle");
  auto base = app->app_data_dir();
  if (!base) return fail("Failed to get app data directory: " + base.error());
  PluginHostServices services;
  services.app_handle = app;
  services.event_bus = app->try_state<events::EventBus>();
  services.download_registry = app->try_state<plugin_api::DownloadSessionHost>();
  services.graphql_client = app->try_state<plugin_api::GraphQLClientHandle>();
  services.capabilities = app->try_state<CapabilityRegistry>();
  services.dispatcher_slot = app->try_state<plugin_api::DispatcherSlot>();
  return PluginContext::create_root(std::move(*base), std::move(services));
}

// ---------------------------------------------------------------------------
// Layout helpers

fs::path plugins_dir(const fs::path& base_dir) { return base_dir / "plugins"; }

fs::path plugin_dir(const fs::path& base_dir, std::string_view plugin_id) { return base_dir / "plugins" / plugin_id; }

// Makes the parent directories that for_plugin builds its paths under, stopping at the first that
// fails.
Result<void, std::string> create_plugin_dirs(const fs::path& base_dir) {
  for (const char* name : {"plugins", "data", "cache", "temp"}) {
    auto made = make_dirs(base_dir / name);
    if (!made) return made;
  }
  return {};
}

Result<fs::path, std::string> plugin_install_dir(const shell::AppHandle& app, std::string_view plugin_id) {
  // Checked before the id becomes part of a path, because uninstall_plugin deletes what this
  // returns.
  if (auto ok = validate_plugin_id(plugin_id); !ok) return fail(ok.error());
  auto base = app.app_data_dir();
  if (!base) return fail("Failed to get app data directory: " + base.error());
  return plugin_dir(*base, plugin_id);
}

void clear_plugin_capabilities(CapabilityRegistry& registry, std::string_view plugin_id) {
  registry.clear_plugin(plugin_id);
}

void install_global_plugin_host(std::shared_ptr<plugin_api::PluginHostContext> host) {
  std::lock_guard lock(global_host_mutex());
  auto& slot = global_host_slot();
  // The first host wins: a later install is ignored while the slot is filled, and also after
  // teardown has closed it.
  if (!slot && !global_host_closed()) slot = std::move(host);
}

void clear_global_plugin_host() {
  // Declared before the lock so that it is destroyed after it: the host's destructor then runs
  // with the mutex released and could call back into these functions without a deadlock.
  std::shared_ptr<plugin_api::PluginHostContext> dropped;
  std::lock_guard lock(global_host_mutex());
  global_host_closed() = true;
  dropped = std::move(global_host_slot());
}

}  // namespace vorn::plugins
