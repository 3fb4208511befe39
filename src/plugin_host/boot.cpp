#include "plugin_host/boot.hpp"

#include <algorithm>
#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vorn/json/time.hpp>
#include <vorn/log/log.hpp>
#include <vorn/runtime/runtime.hpp>

#include "app/config.hpp"
#include "downloads/queue/adapters/adapters.hpp"
#include "downloads/queue/worker.hpp"
#include "downloads/download_registry.hpp"
#include "metadata/enrichment.hpp"
#include "events/bus.hpp"
#include "metadata/graphql.hpp"
#include "plugin_host/boot_cli.hpp"
#include "plugin_store/boot_journal.hpp"
#include "install/commands/download.hpp"
#include "install/commands/temp_files.hpp"
#include "plugin_host/context.hpp"
#include "plugin_host/dispatcher.hpp"
#include "install/packaging.hpp"
#include "plugin_store/plugin_store.hpp"
#include "plugin_host/registry/dyld_alias.hpp"
#include "plugin_host/registry/load.hpp"
#include "plugin_host/telemetry.hpp"
#include "install/update/recover.hpp"
#include "install/update/surface.hpp"

namespace vorn::plugins::boot {

namespace {

const vorn::log::Logger kBootLog("Vorn::plugins::boot");
const vorn::log::Logger kReportLog("Vorn::app_builder");

namespace fs = std::filesystem;
namespace bj = boot_journal;

/// The application handle as the host services hold it, not owning it: the
/// teardown shuts down and unloads every plugin and stops every task before
/// the application's state goes (app_teardown.hpp).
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

/// How often the start looks at the start-up clean-up while waiting for it.
constexpr std::chrono::milliseconds kCleanupPoll{20};

/// Waits (bounded) for the start-up clean-up before plugins start helpers.
/// Awaited, never blocking: the clean-up may run on this runtime's workers.
rt::Awaitable<void> wait_for_startup_cleanup(std::shared_ptr<StartupCleanupDone> cleanup) {
  if (!cleanup || cleanup->is_signalled()) co_return;
  const auto limit = kStartupCleanupWait.get();
  kBootLog.info("⏳ Waiting for the start-up clean-up of download helpers before loading plugins");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cleanup->is_signalled()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kBootLog.warn("⚠️ Start-up clean-up still running after {}ms — loading plugins anyway", limit.count());
      co_return;
    }
    co_await rt::sleep_for(kCleanupPoll);
  }
}

/// The waits of the start that a quit may cancel: the clean-up, then the
/// load of every plugin (the step under way always ends first).
rt::Awaitable<void> load_plugins(std::shared_ptr<StartupCleanupDone> cleanup,
                                 std::shared_ptr<registry::SharedPluginRegistry> plugin_registry, PluginContext root,
                                 PluginStore& store, bool safe_mode) {
  if (!safe_mode) {
    auto waiting = wait_for_startup_cleanup(std::move(cleanup));
    co_await std::move(waiting);
  }
  auto loading = registry::load_all_plugins_blocking(std::move(plugin_registry), std::move(root), store, safe_mode);
  co_await std::move(loading);
}

}  // namespace

// ----- the start -----

void plugin_panic_hook(const PanicInfo& info) {
  const std::string where = info.has_location ? fmt::format("{}:{}", info.file, info.line) : "unknown location";
  kBootLog.error("plugin panic at {}: {}", where, info.payload_text());
}

rt::Awaitable<Result<void, std::string>> initialize_plugin_system(shell::AppHandle& app, PluginSystemStart start) {
  const UtcTime started_at = UtcTime::now();
  kBootLog.info("🔌 Initializing plugin system...");
  set_panic_hook(&plugin_panic_hook);
  const auto app_ptr = unowned(app);

  // The data directory, or the working directory when it cannot be resolved.
  fs::path data_dir = ".";
  if (auto resolved = app.app_data_dir(); !resolved) {
    kBootLog.warn("⚠️  Failed to get app data directory: {}. Falling back to current directory", resolved.error());
  } else {
    data_dir = *resolved;
    kBootLog.debug("📂 App data directory: {}", debug_text(data_dir.string()));
  }
  if (auto made = create_plugin_dirs(data_dir); !made) {
    kBootLog.warn("⚠️  Failed to create app storage layout: {}", made.error());
  }

  // The shared services plugins are handed.
  auto graphql_client = app.state<graphql::PluginGraphQLClient>();
  auto capabilities = manage_once(app, std::make_shared<CapabilityRegistry>());
  auto dispatcher_slot = manage_once(app, std::make_shared<plugin_api::DispatcherSlot>());

  // The enrichment listener runs whether or not plugins load.
  auto config = app.state<config::AppConfig>();
  const bool enrichment = config->host_enrichment_enabled;
  kBootLog.info("📡 Starting enrichment listener (enabled={})", enrichment ? "true" : "false");
  enrichment::start_host_enrichment_listener(app, enrichment);
  kBootLog.info("✅ Enrichment listener initialized");

  // The root context every plugin's context derives from.
  PluginHostServices services;
  services.app_handle = app_ptr;
  services.event_bus = start.event_bus;
  services.download_registry = as_plugin_service<plugin_api::DownloadSessionHost>(start.download_registry);
  services.graphql_client = as_plugin_service<plugin_api::GraphQLClientHandle>(graphql_client);
  services.capabilities = capabilities;
  services.dispatcher_slot = dispatcher_slot;
  const PluginContext root = PluginContext::create_root(data_dir, std::move(services));
  install_global_plugin_host(std::make_shared<PluginContext>(root));

  // The store, and the boot journal: judge the previous start, begin this one.
  auto boot_cli = app.state<boot_cli::BootCliOptions>();
  auto opened = PluginStore::load(app);
  if (!opened) co_return fail("Failed to open PluginStore: " + opened.error());
  PluginStore store = std::move(*opened);

  // Settle the last start's journal (quarantining what it blames), open this
  // start's, and note which plugins this start quarantined.
  const std::vector<std::string> previously_quarantined = bj::quarantined_ids(store);
  if (auto r = bj::reconcile_boot_journal(store, boot_cli->safe_mode); !r) {
    co_return fail("Boot journal reconcile failed: " + r.error());
  }
  if (auto r = bj::begin_boot_journal(store); !r) co_return fail("Boot journal begin failed: " + r.error());
  std::vector<std::string> newly_quarantined;
  for (auto& id : bj::quarantined_ids(store)) {
    if (std::find(previously_quarantined.begin(), previously_quarantined.end(), id) == previously_quarantined.end()) {
      newly_quarantined.push_back(std::move(id));
    }
  }

  // A requested persistent safe mode is stored before anything loads.
  if (boot_cli->persist) {
    store.data.safe_mode_active = true;
    if (auto saved = store.save(); !saved) co_return fail("Failed to persist safe mode: " + saved.error());
  }

  // Bring the store in line with the disk; none of these stops the start.
  if (auto synced = store.register_from_disk(); !synced) {
    kBootLog.warn("Failed to sync plugins from disk: {}", synced.error());
  } else if (!synced->empty()) {
    kBootLog.info("📂 Synced {} plugin(s) from disk: {}", synced->size(), registry::debug_list(*synced));
  }
  update::recover_unterminated_updates(store);
  registry::clear_dlopen_aliases(store.plugins_dir());
  // After each repair the entry follows the disk: a rollback a crash cut
  // short leaves no journal record for the recovery above to settle.
  bool aligned = false;
  for (const auto& [id, plugin] : store.data.plugins) {
    if (plugin.source == PluginSource::bundled) continue;
    (void)packaging::finish_interrupted_swap(store.plugins_dir(), id);
    aligned = update::align_store_entry_with_disk(store, id) || aligned;
  }
  if (aligned) {
    if (auto saved = store.save(); !saved) kBootLog.warn("Failed to save the store after the swap repair: {}", saved.error());
  }
  // Extraction folders of a run that was killed; nothing extracts yet.
  packaging::remove_leftover_extraction_folders();
  commands::install::remove_leftover_download_files();
  if (auto stamped = store.backfill_api_versions(); !stamped) {
    kBootLog.warn("Failed to backfill plugin ABI stamps: {}", stamped.error());
  }
  (void)store.mark_restart_attempted(started_at);

  const bj::SafeModeReason reason = bj::start_reason(boot_cli->safe_mode, store.data);
  const bool safe_mode = boot_cli->safe_mode || store.data.safe_mode_active;

  // The registry lock is held for the whole load and post-init. A quit
  // cancels the start: the plugin step under way ends, the journal is
  // closed as complete (nobody is to blame for a quit) and the start ends.
  auto cleanup = start.startup_cleanup ? start.startup_cleanup : app.try_state<StartupCleanupDone>();
  std::exception_ptr stopped;
  try {
    auto loading = load_plugins(std::move(cleanup), start.plugin_registry, root, store, safe_mode);
    co_await std::move(loading);
  } catch (...) {
    if (!rt::is_cancellation(std::current_exception())) throw;
    stopped = std::current_exception();
  }
  if (stopped) {
    kBootLog.info("⏹️ Plugin system start stopped by the quit; boot journal closed");
    if (auto closed = bj::close_stopped_boot_journal(store); !closed) {
      kBootLog.warn("Failed to close the boot journal: {}", closed.error());
    }
    std::rethrow_exception(stopped);
  }

  // Tell the interface about safe mode and quarantines.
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

  // The services of the rest of the application's life.
  app.manage(std::make_shared<update::SurfaceActivationBroker>());
  app.manage(make_shared_store(std::move(store)));
  dispatcher_slot->set(std::make_shared<RegistryDispatcher>(start.plugin_registry, app_ptr));
  app.manage(std::make_shared<commands::install::DownloadCancellationState>());

  kBootLog.info("✅ Plugin system initialized");
  co_return Result<void, std::string>{};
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
  policy.tick_interval = rt::kWorkerTick.get();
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
  // The application is not owned here: the teardown stops this task before
  // the application's state goes (see app_teardown.hpp).
  shell::AppHandle* handle = &app;
  auto task = rt::global_runtime()->spawn("plugin-system", [handle, start = std::move(start)]() -> rt::Awaitable<void> {
    auto starting = initialize_plugin_system(*handle, start);
    auto outcome = co_await std::move(starting);
    report_plugin_system_start(*handle, outcome, start);
  });
  app.manage(std::make_shared<PluginSystemStartTask>(PluginSystemStartTask{std::move(task)}));
}

}  // namespace vorn::plugins::boot
