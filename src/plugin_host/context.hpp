#pragma once
// The per-plugin host context (log target "Vorn::plugins::context") and the
// plugin directory layout under the application data directory (base):
//
//   base/plugins/<id>   the plugin's config directory (its install directory),
//                       plus base/plugins/.mapped (loader aliases)
//   base/data/<id>      base/cache/<id>      base/temp/<id>
//
// A root context (no plugin id, empty directories) is built at plugin-system
// start; for_plugin() narrows it to one plugin. Plugins see a context only as
// plugin_api::PluginHostContext. Every member may be called from any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/base/result.hpp>
#include <vorn/plugin_api/plugin_api.hpp>

namespace vorn::shell {
class AppHandle;
}
namespace vorn::events {
class EventBus;
class PluginSubscriptions;
}

namespace vorn::plugins {

/// Capabilities registered by running plugins (shared state).
class CapabilityRegistry {
 public:
  /// Drops the plugin's entry of the same kind, then appends `info`.
  void register_capability(plugin_api::PluginCapabilityInfo info);
  /// The first entry of that kind, in registration order.
  [[nodiscard]] std::optional<plugin_api::PluginCapabilityInfo> find(plugin_api::CapabilityKind kind) const;
  /// Removes every entry of the plugin.
  void clear_plugin(std::string_view plugin_id);
  [[nodiscard]] std::vector<plugin_api::PluginCapabilityInfo> entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<plugin_api::PluginCapabilityInfo> entries_;
};

/// The capabilities one load of a plugin registers through its context.
/// Closed when the plugin's unload begins, or its load fails (by its
/// registry::PluginInstance, with its event handlers): the plugin's entries
/// are removed and later registrations refused, so a thread of the plugin
/// that registers late leaves nothing behind it. Threads: any.
class CapabilityScope {
 public:
  CapabilityScope(std::shared_ptr<CapabilityRegistry> registry, std::string plugin_id);
  CapabilityScope(const CapabilityScope&) = delete;
  CapabilityScope& operator=(const CapabilityScope&) = delete;
  /// Registers `info`; refused (false, with a warning) once closed.
  bool register_capability(plugin_api::PluginCapabilityInfo info);
  /// Removes the plugin's entries and refuses later registrations; waits for
  /// a registration under way. Idempotent.
  void close() noexcept;

 private:
  std::shared_ptr<CapabilityRegistry> registry_;
  std::string plugin_id_;
  std::mutex mutex_;  // orders registrations and the close
  bool closed_ = false;
};

/// The shared services every context hands out.
struct PluginHostServices {
  std::shared_ptr<shell::AppHandle> app_handle;
  std::shared_ptr<events::EventBus> event_bus;
  std::shared_ptr<plugin_api::DownloadSessionHost> download_registry;
  std::shared_ptr<plugin_api::GraphQLClientHandle> graphql_client;
  std::shared_ptr<CapabilityRegistry> capabilities;
  std::shared_ptr<plugin_api::DispatcherSlot> dispatcher_slot;
};

/// "PluginContext is not scoped to a plugin — use for_plugin() before accessing storage"
inline constexpr std::string_view kNotScopedText =
    "PluginContext is not scoped to a plugin — use for_plugin() before accessing storage";
/// Type name the application handle is offered under (app_handle()).
inline constexpr std::string_view kAppHandleTypeName = "vorn::shell::AppHandle";

class PluginContext final : public plugin_api::PluginHostContext {
 public:
  /// A root context: `base_dir` given, the other directories empty, no id.
  [[nodiscard]] static PluginContext create_root(std::filesystem::path base_dir, PluginHostServices services);
  /// A context scoped to `plugin_id` (not validated, no directory created)
  /// for one load of the plugin: its event subscriptions are that load's own
  /// (event_subscriptions(); none without a bus).
  [[nodiscard]] static PluginContext for_plugin(const PluginContext& root, std::string_view plugin_id);

  [[nodiscard]] bool is_scoped() const noexcept { return !data_dir_.empty(); }
  [[nodiscard]] const std::optional<std::string>& plugin_id() const noexcept { return plugin_id_; }
  [[nodiscard]] const PluginHostServices& services() const noexcept { return services_; }
  /// The handlers this load subscribed; the plugin's instance removes them
  /// when it is destroyed (registry::PluginInstance).
  [[nodiscard]] const std::shared_ptr<events::PluginSubscriptions>& event_subscriptions() const noexcept {
    return subscriptions_;
  }
  /// The capabilities this load registers (none without a capability
  /// registry); the plugin's instance closes them with its event handlers.
  [[nodiscard]] const std::shared_ptr<CapabilityScope>& capability_scope() const noexcept { return capabilities_; }

  // --- PluginHostContext, slot order ---
  [[nodiscard]] const std::filesystem::path& app_data_dir() const override { return base_dir_; }
  [[nodiscard]] const std::filesystem::path& data_dir() const override { return data_dir_; }
  [[nodiscard]] const std::filesystem::path& cache_dir() const override { return cache_dir_; }
  [[nodiscard]] const std::filesystem::path& temp_dir() const override { return temp_dir_; }
  [[nodiscard]] const std::filesystem::path& config_dir() const override { return config_dir_; }
  [[nodiscard]] std::filesystem::path plugins_dir() const override;
  [[nodiscard]] plugin_api::PluginResult<void, plugin_api::PluginHostError> ensure_data_dir() const override;
  [[nodiscard]] plugin_api::PluginResult<void, plugin_api::PluginHostError> ensure_cache_dir() const override;
  [[nodiscard]] plugin_api::PluginResult<void, plugin_api::PluginHostError> ensure_temp_dir() const override;
  [[nodiscard]] plugin_api::PluginResult<void, plugin_api::PluginHostError> ensure_config_dir() const override;
  [[nodiscard]] plugin_api::PluginResult<void, plugin_api::PluginHostError> ensure_dirs() const override;
  [[nodiscard]] std::shared_ptr<plugin_api::EventEmitter> event_bus() const override;
  [[nodiscard]] std::shared_ptr<plugin_api::DownloadSessionHost> download_registry() const override;
  [[nodiscard]] std::shared_ptr<plugin_api::GraphQLClientHandle> graphql_client() const override;
  [[nodiscard]] plugin_api::TypedRef app_handle() const override;
  void log(plugin_api::LogLevel level, std::string_view target, std::string_view message) const override;
  void register_capability(plugin_api::PluginCapabilityInfo info) const override;
  [[nodiscard]] std::optional<plugin_api::PluginCapabilityInfo> find_capability(
      plugin_api::CapabilityKind kind) const override;
  [[nodiscard]] std::shared_ptr<plugin_api::PluginDispatcher> dispatcher() const override;
  [[nodiscard]] std::shared_ptr<plugin_api::DispatcherSlot> dispatcher_slot() const override;
  void subscribe_event(std::string_view event, plugin_api::EventHandler handler) const override;

 private:
  PluginContext() = default;
  [[nodiscard]] plugin_api::PluginResult<void, plugin_api::PluginHostError> ensure(std::string_view kind,
                                                                                  const std::filesystem::path& dir) const;

  std::filesystem::path base_dir_;
  std::filesystem::path data_dir_;
  std::filesystem::path cache_dir_;
  std::filesystem::path temp_dir_;
  std::filesystem::path config_dir_;
  std::optional<std::string> plugin_id_;
  PluginHostServices services_;
  std::shared_ptr<events::PluginSubscriptions> subscriptions_;
  std::shared_ptr<CapabilityScope> capabilities_;
};

/// A root context from the application's managed state: the data directory
/// ("Failed to get app data directory: <error>" when it cannot be resolved),
/// the EventBus, the download registry and metadata client (registered
/// under their plugin-interface types, plugin_api::DownloadSessionHost and
/// plugin_api::GraphQLClientHandle), the CapabilityRegistry and the
/// DispatcherSlot. Services not registered are handed out as null.
[[nodiscard]] Result<PluginContext, std::string> plugin_context_from_app(const std::shared_ptr<shell::AppHandle>& app);

/// base/"plugins".
[[nodiscard]] std::filesystem::path plugins_dir(const std::filesystem::path& base_dir);
/// base/"plugins"/id.
[[nodiscard]] std::filesystem::path plugin_dir(const std::filesystem::path& base_dir, std::string_view plugin_id);
/// Creates base/plugins, base/data, base/cache, base/temp in this order,
/// stopping at the first failure (its text).
[[nodiscard]] Result<void, std::string> create_plugin_dirs(const std::filesystem::path& base_dir);
/// The plugin's install directory: the id validated first ("Invalid plugin
/// id: '<id>'"), then the data directory asked for ("Failed to get app data
/// directory: <error>").
[[nodiscard]] Result<std::filesystem::path, std::string> plugin_install_dir(const shell::AppHandle& app,
                                                                            std::string_view plugin_id);
/// Removes every capability entry of the plugin.
void clear_plugin_capabilities(CapabilityRegistry& registry, std::string_view plugin_id);
/// Stores the root host context in the process-wide host slot once; later
/// calls drop their argument.
void install_global_plugin_host(std::shared_ptr<plugin_api::PluginHostContext> host);
/// Empties the host slot (teardown: before the services the root context
/// names go); later installs drop their argument.
void clear_global_plugin_host();

}  // namespace vorn::plugins
