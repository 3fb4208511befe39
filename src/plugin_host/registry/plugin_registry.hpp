#pragma once
// The PluginRegistry: the one table of loaded plugins of the process, their
// command routes "plugin:<id>:<command>" with in-flight counting, the
// libraries parked for the rest of the process, load instants and the
// per-plugin lifecycle locks.
//
// Shared state (registered at setup) behind one asynchronous mutex:
//
//   auto strikes = SessionStrikes::create();
//   std::shared_ptr<SharedPluginRegistry> reg = PluginRegistry::create(strikes);
//   auto guard = co_await reg->lock();   guard->list_loaded_plugin_ids();
//
// Every member except strikes() expects the caller to hold that lock. The
// command paths hold it only to take a route (acquire_command_route) and call
// the plugin without it, so a plugin may call another plugin (or itself) from
// a command. Lock order: a lifecycle lock, then the registry lock, then a
// plugin's own mutex; never the other way round.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/base/result.hpp>
#include <vorn/plugin_api/plugin_api.hpp>
#include <vorn/runtime/async_mutex.hpp>

#include "plugin_host/metadata.hpp"
#include "plugin_host/registry/load_claim.hpp"
#include "plugin_host/registry/plugin_instance.hpp"
#include "plugin_host/registry/session_strikes.hpp"

namespace vorn::plugins::registry {

/// Number of commands of one plugin that are running; shared by the record
/// and every route of the plugin.
using InFlightCounter = std::atomic<std::size_t>;

/// The route key "plugin:<id>:<command>".
[[nodiscard]] std::string route_key(std::string_view plugin_id, std::string_view command);

/// Taken from a route: counts the command in flight until released. Holds
/// the command, so the handler stays alive while it runs. Move-only;
/// releasing drops the command first and then lowers the counter, so when
/// the unloader sees 0 nothing of the plugin's is held here any more.
class InFlightToken {
 public:
  InFlightToken() = default;
  InFlightToken(std::shared_ptr<InFlightCounter> counter, std::shared_ptr<const plugin_api::PluginCommand> command,
                std::string plugin_id);
  InFlightToken(InFlightToken&& o) noexcept;
  InFlightToken& operator=(InFlightToken&& o) noexcept;
  InFlightToken(const InFlightToken&) = delete;
  InFlightToken& operator=(const InFlightToken&) = delete;
  ~InFlightToken() { release(); }

  [[nodiscard]] const plugin_api::PluginCommand& command() const noexcept { return *command_; }
  [[nodiscard]] const std::string& plugin_id() const noexcept { return plugin_id_; }
  [[nodiscard]] bool held() const noexcept { return counter_ != nullptr; }
  /// Idempotent.
  void release() noexcept;

 private:
  std::shared_ptr<InFlightCounter> counter_;
  std::shared_ptr<const plugin_api::PluginCommand> command_;
  std::string plugin_id_;
};

/// A loaded plugin's record.
struct RegisteredPlugin {
  std::string id;
  std::filesystem::path library_path;
  std::shared_ptr<InFlightCounter> in_flight = std::make_shared<InFlightCounter>(0);
  std::shared_ptr<LockedInstance> instance;
  bool statically_linked = false;
};

/// "Plugin '<id>' is already loaded; unload it before loading it again"
[[nodiscard]] plugin_api::PluginError already_loaded_error(std::string_view plugin_id);

/// Outcome of post_init_plugin.
struct PostInitOutcome {
  enum class Status {
    NotLoaded,      // callers treat it like success
    Succeeded,
    Failed,         // the plugin's own error (or its panic), in `error`
    LockPoisoned,   // the plugin mutex was poisoned; text in `error`
  };
  Status status = Status::NotLoaded;
  plugin_api::PluginError error;
};

class PluginRegistry;
/// The registry behind its asynchronous mutex, as registered at setup.
using SharedPluginRegistry = rt::AsyncMutexGuarded<PluginRegistry>;

class PluginRegistry {
 public:
  explicit PluginRegistry(std::shared_ptr<SessionStrikes> strikes);
  ~PluginRegistry();
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  /// An empty registry behind its asynchronous mutex, sharing `strikes`.
  [[nodiscard]] static std::shared_ptr<SharedPluginRegistry> create(std::shared_ptr<SessionStrikes> strikes);

  // --- plugins linked into the host ---
  void add_static_plugin(std::unique_ptr<plugin_api::Plugin> plugin);
  /// Takes the whole list out (the start-up load initialises each).
  [[nodiscard]] std::vector<std::unique_ptr<plugin_api::Plugin>> take_static_plugins();

  // --- registration ---
  [[nodiscard]] bool is_loaded(std::string_view plugin_id) const;
  /// Inserts one route per command (the plugin's shared counter in each; a
  /// repeated name replaces the earlier route) and then the record. An id
  /// already loaded is refused ("Plugin '<id>' is already loaded"): replacing
  /// it would free a library whose code may still run. Returns the route
  /// keys in command order.
  [[nodiscard]] Result<std::vector<std::string>, plugin_api::PluginError> register_plugin(
      RegisteredPlugin record, std::vector<plugin_api::PluginCommand> commands);

  /// Admits one load of `plugin_id` right after its metadata was read, before
  /// the instance is created: refused when the id is parked (the parked
  /// text), loaded ("Plugin '<id>' is already loaded; unload it before
  /// loading it again") or claimed by another load under way ("Plugin
  /// '<id>' is already being loaded"). The claim is held until the plugin is
  /// registered or its load failed.
  [[nodiscard]] Result<LoadClaim, plugin_api::PluginError> claim_for_load(std::string_view plugin_id) const;

  // --- routes ---
  /// A hit counts one more command in flight and returns its token; a miss
  /// changes nothing.
  [[nodiscard]] std::optional<InFlightToken> acquire_command_route(std::string_view key);
  /// Loaded ids in map order; logs them at debug level.
  [[nodiscard]] std::vector<std::string> list_loaded_plugin_ids() const;
  /// The plugin's command names (route keys without "plugin:<id>:").
  [[nodiscard]] std::vector<std::string> list_plugin_commands(std::string_view plugin_id) const;
  /// None for an unknown or statically linked plugin.
  [[nodiscard]] std::optional<std::filesystem::path> plugin_library_path(std::string_view plugin_id) const;
  /// The instance's metadata, read under the plugin's mutex; none when not
  /// loaded, poisoned (warned) or unreadable (warned).
  [[nodiscard]] std::optional<PluginMetadata> plugin_metadata(std::string_view plugin_id) const;
  /// The plugin's in-flight counter, or null when not loaded.
  [[nodiscard]] std::shared_ptr<InFlightCounter> in_flight_counter(std::string_view plugin_id) const;

  /// The loaded plugin's instance behind its own mutex, or null. Lets a
  /// caller run plugin code (post_init) after releasing the registry lock.
  [[nodiscard]] std::shared_ptr<LockedInstance> plugin_instance(std::string_view plugin_id) const;
  /// Loaded ids with their instances, in map order.
  [[nodiscard]] std::vector<std::pair<std::string, std::shared_ptr<LockedInstance>>> loaded_instances() const;

  // --- lifecycle ---
  [[nodiscard]] PostInitOutcome post_init_plugin(std::string_view plugin_id);
  void mark_plugin_loaded_at(std::string_view plugin_id);
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> plugin_loaded_at(std::string_view plugin_id) const;
  void mark_library_parked(std::string_view plugin_id);
  [[nodiscard]] bool is_parked(std::string_view plugin_id) const;
  /// "Plugin '<id>' library was parked after an unload drain timeout; restart
  /// the app to remount it (in-process remount is unsafe)" for a parked id.
  [[nodiscard]] Result<void, plugin_api::PluginError> check_not_parked(std::string_view plugin_id) const;
  /// The id's lifecycle lock (created on first use, never removed).
  [[nodiscard]] std::shared_ptr<rt::AsyncMutex> plugin_lifecycle_lock(std::string_view plugin_id);
  /// First step of every unload: the routes and the record come out.
  [[nodiscard]] Result<RegisteredPlugin, plugin_api::PluginError> remove_plugin_from_registry(std::string_view plugin_id);
  /// Drops a plugin whose post_init failed and that could not be unloaded
  /// the normal way: routes out, shutdown under a guard, destroy, close.
  void retire_plugin_in_place(std::string_view plugin_id);
  /// Calls shutdown on every loaded plugin (exit); removes nothing.
  void shutdown_all();

  // --- strikes ---
  Strike record_panic_strike(std::string_view plugin_id) { return strikes_->record_panic(plugin_id); }
  Strike record_timeout_strike(std::string_view plugin_id) { return strikes_->record_timeout(plugin_id); }
  [[nodiscard]] const std::shared_ptr<SessionStrikes>& strikes() const noexcept { return strikes_; }

 private:
  struct Route {
    std::shared_ptr<const plugin_api::PluginCommand> command;
    std::shared_ptr<InFlightCounter> in_flight;
    std::string plugin_id;
  };
  std::size_t remove_routes_of(std::string_view plugin_id);

  std::vector<std::unique_ptr<plugin_api::Plugin>> static_plugins_;
  std::map<std::string, RegisteredPlugin, std::less<>> loaded_;
  std::map<std::string, Route, std::less<>> routes_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> load_instants_;
  std::shared_ptr<SessionStrikes> strikes_;
  std::set<std::string, std::less<>> parked_;
  std::shared_ptr<LoadClaimTable> load_claims_ = std::make_shared<LoadClaimTable>();
  mutable std::mutex lifecycle_mutex_;
  std::map<std::string, std::shared_ptr<rt::AsyncMutex>, std::less<>> lifecycle_locks_;
};

/// Runs `instance`'s post_init under its own mutex (and a panic guard).
[[nodiscard]] PostInitOutcome run_post_init(LockedInstance& instance, std::string_view plugin_id);

/// Calls one loaded plugin's shutdown under its own mutex and a panic guard,
/// logging the outcome; an instance already destroyed is skipped.
void shutdown_loaded_instance(std::string_view plugin_id, LockedInstance& instance);

/// Keeps a record (and so its library) alive until the process ends: for a
/// plugin whose commands may still run in its library.
void keep_library_mapped_forever(RegisteredPlugin record);

/// Texts as a bracketed list of quoted texts, as log lines show them:
/// ["a", "b"] (quotes and backslashes inside escaped).
[[nodiscard]] std::string debug_list(const std::vector<std::string>& items);

/// `queue_adapter_key_eq`: two (plugin id, command) keys are equal when both
/// texts are equal byte for byte.
[[nodiscard]] bool queue_adapter_key_eq(std::string_view plugin_a, std::string_view command_a,
                                        std::string_view plugin_b, std::string_view command_b) noexcept;

}  // namespace vorn::plugins::registry
