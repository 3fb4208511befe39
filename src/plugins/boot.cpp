#include "plugins/boot.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vorn/json/time.hpp>
#include <vorn/log/log.hpp>
#include <vorn/runtime/runtime.hpp>

#include "config.hpp"
#include "download_queue/worker.hpp"
#include "downloads/download_registry.hpp"
#include "enrichment.hpp"
#include "events/bus.hpp"
#include "graphql.hpp"
#include "plugins/boot_cli.hpp"
#include "plugins/boot_journal.hpp"
#include "plugins/commands/install/download.hpp"
#include "plugins/context.hpp"
#include "plugins/dispatcher.hpp"
#include "plugins/packaging.hpp"
#include "plugins/plugin_store.hpp"
#include "plugins/registry/dyld_alias.hpp"
#include "plugins/registry/load.hpp"
#include "plugins/telemetry.hpp"
#include "plugins/update/recover.hpp"
#include "plugins/update/surface.hpp"

namespace vorn::plugins::boot {

namespace {

const vorn::log::Logger kLog("Vorn::plugins::boot");
const vorn::log::Logger kReportLog("Vorn::app_builder");

namespace fs = std::filesystem;
namespace bj = boot_journal;

/// The application handle as the host services hold it. The application
/// outlives every plugin, so the handle does not own it.
std::shared_ptr<shell::AppHandle> unowned(shell::AppHandle& app) {
  return std::shared_ptr<shell::AppHandle>(std::shared_ptr<void>(), &app);
}

/// Registers `value` under T unless T is registered already; the registered one.
template <class T>
std::shared_ptr<T> manage_once(shell::AppHandle& app, std::shared_ptr<T> value) {
  app.manage<T>(value);
  return app.state<T>();
}

/// A service handed to plugins through its plugin-interface form, once the
/// service implements it.
template <class Interface, class Service>
std::shared_ptr<Interface> as_plugin_service(const std::shared_ptr<Service>& service) {
  if constexpr (std::is_convertible_v<Service*, Interface*>) {
    return service;
  } else {
    return nullptr;
  }
}

/// A text in the debug form of log lines: quoted, quotes and control
/// characters escaped.
std::string debug_text(const std::string& text) { return nlohmann::json(text).dump(); }

void emit_discarding(shell::AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) {
  (void)app.emit(event, payload);
}

/// Waits (bounded) for the start-up clean-up before plugins start helpers.
void wait_for_startup_cleanup(shell::AppHandle& app, const PluginSystemStart& start) {
  auto cleanup = start.startup_cleanup ? start.startup_cleanup : app.try_state<StartupCleanupDone>();
  if (!cleanup || cleanup->is_signalled()) return;
  const auto limit = kStartupCleanupWait.get();
  kLog.info("⏳ Waiting for the start-up clean-up of download helpers before loading plugins");
  if (!cleanup->wait_for(limit)) {
    kLog.warn("⚠️ Start-up clean-up still running after {}ms — loading plugins anyway", limit.count());
  }
}

}  // namespace

// ----- StartupCleanupDone -----

void StartupCleanupDone::signal() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

bool StartupCleanupDone::is_signalled() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool StartupCleanupDone::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return done_; });
}

// ----- the start -----

void plugin_panic_hook(const PanicInfo& info) {
  const std::string where = info.has_location ? fmt::format("{}:{}", info.file, info.line) : "unknown location";
  kLog.error("plugin panic at {}: {}", where, info.payload_text());
}

Result<void, std::string> initialize_plugin_system(shell::AppHandle& app, const PluginSystemStart& start) {
  // From here on a panic on any thread is logged as a plugin panic.
  const UtcTime started_at = UtcTime::now();
  kLog.info("🔌 Initializing plugin system...");
  set_panic_hook(&plugin_panic_hook);
  const auto app_ptr = unowned(app);

  // The data directory, or the working directory when it cannot be resolved.
  fs::path data_dir = ".";
  if (auto resolved = app.app_data_dir(); !resolved) {
    kLog.warn("⚠️  Failed to get app data directory: {}. Falling back to current directory", resolved.error());
  } else {
    data_dir = *resolved;
    kLog.debug("📂 App data directory: {}", debug_text(data_dir.string()));
  }
  if (auto made = create_plugin_dirs(data_dir); !made) {
    kLog.warn("⚠️  Failed to create app storage layout: {}", made.error());
  }

  // The services plugins reach through their context.
  auto graphql_client = app.state<graphql::PluginGraphQLClient>();
  auto capabilities = manage_once(app, std::make_shared<CapabilityRegistry>());
  auto dispatcher_slot = manage_once(app, std::make_shared<plugin_api::DispatcherSlot>());

  // The enrichment listener runs whether or not plugins load.
  auto config = app.state<config::AppConfig>();
  const bool enrichment = config->host_enrichment_enabled;
  kLog.info("📡 Starting enrichment listener (enabled={})", enrichment ? "true" : "false");
  enrichment::start_host_enrichment_listener(app, enrichment);
  kLog.info("✅ Enrichment listener initialized");

  // The root context every plugin's context derives from, also handed to the
  // plugin host.
  PluginHostServices services;
  services.app_handle = app_ptr;
  services.event_bus = start.event_bus;
  services.download_registry = as_plugin_service<plugin_api::DownloadSessionHost>(start.download_registry);
  services.graphql_client = as_plugin_service<plugin_api::GraphQLClientHandle>(graphql_client);
  services.capabilities = capabilities;
  services.dispatcher_slot = dispatcher_slot;
  const PluginContext root = PluginContext::create_root(data_dir, std::move(services));
  install_global_plugin_host(std::make_shared<PluginContext>(root));

  // The plugin store; without it nothing can load.
  auto boot_cli = app.state<boot_cli::BootCliOptions>();
  auto opened = PluginStore::load(app);
  if (!opened) return fail("Failed to open PluginStore: " + opened.error());
  PluginStore store = std::move(*opened);

  // Settle the last start's journal (quarantining what it blames), open this
  // start's, and note which plugins this start quarantined.
  const std::vector<std::string> previously_quarantined = bj::quarantined_ids(store);
  if (auto r = bj::reconcile_boot_journal(store, boot_cli->safe_mode); !r) {
    return fail("Boot journal reconcile failed: " + r.error());
  }
  if (auto r = bj::begin_boot_journal(store); !r) return fail("Boot journal begin failed: " + r.error());
  std::vector<std::string> newly_quarantined;
  for (auto& id : bj::quarantined_ids(store)) {
    if (std::find(previously_quarantined.begin(), previously_quarantined.end(), id) == previously_quarantined.end()) {
      newly_quarantined.push_back(std::move(id));
    }
  }

  // A requested persistent safe mode is stored before anything loads.
  if (boot_cli->persist) {
    store.data.safe_mode_active = true;
    if (auto saved = store.save(); !saved) return fail("Failed to persist safe mode: " + saved.error());
  }

  // Bring the store in line with the disk; none of these stops the start.
  if (auto synced = store.register_from_disk(); !synced) {
    kLog.warn("Failed to sync plugins from disk: {}", synced.error());
  } else if (!synced->empty()) {
    kLog.info("📂 Synced {} plugin(s) from disk: {}", synced->size(), registry::debug_list(*synced));
  }
  update::recover_unterminated_updates(store);
  registry::clear_dlopen_aliases(store.plugins_dir());
  for (const auto& [id, plugin] : store.data.plugins) {
    if (plugin.source != PluginSource::bundled) (void)packaging::finish_interrupted_swap(store.plugins_dir(), id);
  }
  if (auto stamped = store.backfill_api_versions(); !stamped) {
    kLog.warn("Failed to backfill plugin ABI stamps: {}", stamped.error());
  }
  (void)store.mark_restart_attempted(started_at);

  // Why this start is in safe mode, if it is.
  const bj::SafeModeReason reason = bj::start_reason(boot_cli->safe_mode, store.data);
  const bool safe_mode = boot_cli->safe_mode || store.data.safe_mode_active;

  // Wait for the start-up cleanup (unless in safe mode), then load and
  // post-init every plugin; the registry lock is held throughout.
  if (!safe_mode) wait_for_startup_cleanup(app, start);
  block_on_sync(registry::load_all_plugins_blocking(start.plugin_registry, root, store, safe_mode));

  // Tell the interface about safe mode and every quarantined plugin.
  if (reason != bj::SafeModeReason::normal) {
    emit_discarding(app, bj::kSafeModeEvent, bj::safe_mode_payload(reason, true));
  } else if (!previously_quarantined.empty() || !newly_quarantined.empty()) {
    emit_discarding(app, bj::kSafeModeEvent, bj::safe_mode_payload(bj::SafeModeReason::auto_quarantine, true));
  }
  const std::vector<std::string>* announced[] = {&previously_quarantined, &newly_quarantined};
  for (const auto* list : announced) {
    for (const std::string& id : *list) {
      record_plugin_incident(app_ptr, "PLUGIN_QUARANTINE", id, "Plugin quarantined during boot recovery");
      nlohmann::ordered_json payload = nlohmann::ordered_json::object();
      payload["plugin_id"] = id;
      (void)app.emit("plugin:quarantined", payload);
    }
  }

  // Hand the store, the dispatcher and the install state to their users.
  app.manage(std::make_shared<update::SurfaceActivationBroker>());
  app.manage(make_shared_store(std::move(store)));
  dispatcher_slot->set(std::make_shared<RegistryDispatcher>(start.plugin_registry, app_ptr));
  app.manage(std::make_shared<commands::install::DownloadCancellationState>());

  kLog.info("✅ Plugin system initialized");
  return {};
}

void report_plugin_system_start(shell::AppHandle& app, const Result<void, std::string>& outcome,
                                const PluginSystemStart& start) {
  if (!outcome) {
    kReportLog.error("❌ Failed to setup plugin system: {}", debug_text(outcome.error()));
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["type"] = "plugin_system_init_failed";
    payload["message"] = "Failed to initialize plugin system: " + outcome.error();
    payload["severity"] = "critical";
    if (auto sent = app.emit("system_error", payload); !sent) {
      kReportLog.error("❌ Failed to emit system error event: {}", sent.error());
    }
    if (start.ready) start.ready->set();
    (void)app.emit("plugin-system-ready", nullptr);
    return;
  }

  kReportLog.info("✅ Plugin system ready, notifying frontend");
  if (auto cli = app.try_state<boot_cli::BootCliOptions>(); cli && cli->safe_mode) {
    emit_discarding(app, bj::kSafeModeEvent, bj::safe_mode_payload(bj::SafeModeReason::cli_forced, true));
  }
  if (start.ready) start.ready->set();
  (void)app.emit("plugin-system-ready", nullptr);

  download_queue::QueueWorkerPolicy policy;
  policy.plugin_ids = download_queue::list_queue_adapters();
  policy.queue = start.download_queue;
  policy.registry = start.plugin_registry;
  policy.app = unowned(app);
  policy.events = start.event_bus;
  auto handle = rt::global_runtime()->spawn("download-queue-worker",
                                            download_queue::DownloadQueueWorker::run(std::move(policy)));
  app.manage(std::make_shared<download_queue::DownloadQueueWorkerTask>(download_queue::DownloadQueueWorkerTask{handle}));
  kReportLog.info("✅ Download queue worker started");
}

void start_plugin_system(shell::AppHandle& app, PluginSystemStart start) {
  shell::AppHandle* handle = &app;
  rt::global_runtime()->spawn("plugin-system", [handle, start = std::move(start)]() -> rt::Awaitable<void> {
    auto outcome = initialize_plugin_system(*handle, start);
    report_plugin_system_start(*handle, outcome, start);
    co_return;
  });
}

}  // namespace vorn::plugins::boot
