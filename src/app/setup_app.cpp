/*
 * Brings the application up in one fixed sequence: crash log, configuration, downloads database,
 * registry, event bus, queue, client, plugin system, then menu, server mode and shutdown signals.
 * Each long-lived object is held by a shared pointer and registered in the app's state, where
 * later steps and plugin contexts find it. The registry and the queue work on the same opened
 * database and report through the same bus. Most failures end the setup with a message, while a
 * failed client start is only logged.
 */
#include "setup_app.hpp"

#include <filesystem>
#include <system_error>

#include "config.hpp"
#include "lifecycle/deep_link.hpp"
#include "lifecycle/desktop_menu.hpp"
#include "downloads/queue/download_queue.hpp"
#include "downloads/download_registry.hpp"
#include "downloads/downloads_db.hpp"
#include "events/bus.hpp"
#include "metadata/graphql.hpp"
#include "initialize.hpp"
#include "media_client/jellyfin_lan.hpp"
#include "plugin_host/boot.hpp"
#include "plugin_host/boot_cli.hpp"
#include "plugin_host/registry/plugin_registry.hpp"
#include "plugin_host/registry/session_strikes.hpp"
#include "lifecycle/server_mode/server_mode.hpp"
#include "lifecycle/shutdown.hpp"
#include "vorn/log/log.hpp"
#include "media_client/vorn_client_commands.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

vorn::log::Logger kLog("Vorn::app_builder");

// T is normally deduced from the pointer; naming it explicitly registers the same object a second
// time under an interface type, sharing ownership rather than copying. The optional observer is
// told the type's name after the state holds the value.
template <class T>
void register_state(shell::AppHandle& app, const SetupOptions& options, std::shared_ptr<T> value) {
  app.manage<T>(std::move(value));
  if (options.on_manage) options.on_manage(shell::type_display_name(typeid(T)));
}

}  // namespace

Result<void, std::string> setup_app(shell::AppHandle& app) { return setup_app_with(app, SetupOptions{}); }

Result<void, std::string> setup_app_with(shell::AppHandle& app, const SetupOptions& options) {
  // The fatal-signal log, only when the log directory resolves.
  if (options.fatal_signal_log) {
    if (auto log_dir = app.app_log_dir()) {
      // Opened before the handlers go in, because the handler writes only to a descriptor that is
      // already stored. If the file cannot be opened, the handlers are still installed and a fatal
      // signal just ends the process without a log line.
      initialize::open_fatal_log_fd(*log_dir);
      initialize::install_fatal_signal_handlers();
    }
  }
  kLog.info("🚀 Starting Vorn (flavor: standalone)");
  shutdown::start_startup_cleanup(app, options.helper_cleanup);
  deep_link::register_deep_link_handler(app);

  auto config = std::make_shared<config::AppConfig>(config::AppConfig::from_env());
  register_state(app, options, config);
  jellyfin_lan::set_lan_discovery_enabled(config->lan_discovery);
  auto graphql_client = graphql::PluginGraphQLClient::create(*config);
  register_state(app, options, graphql_client);
  // The same client under its plugin interface, for contexts built from the app.
  register_state<plugin_api::GraphQLClientHandle>(app, options, graphql_client);

  kLog.info("📦 Initializing downloads database");
  auto data_dir = app.app_data_dir();
  if (!data_dir) return fail("Failed to resolve app data directory: " + data_dir.error());
  std::error_code ec;
  // A directory that already exists is not an error here, so only a real failure sets the code.
  fs::create_directories(*data_dir, ec);
  if (ec) return fail("Failed to create app data directory: " + ec.message());
  fs::path legacy = *data_dir / "download_queue.db";
  // Looks at the entry itself without following links, so a dangling symbolic link counts as
  // present and is removed too, leaving any link target alone.
  if (fs::exists(fs::symlink_status(legacy, ec))) {
    kLog.info("🗑️ Removing legacy queue DB file: {}", legacy.string());
    fs::remove(legacy, ec);  // a failure to delete is ignored
  }
  const fs::path db_path = *data_dir / "downloads.db";
  auto db = downloads::open_downloads_db(db_path);
  if (!db) return fail("Failed to open downloads database: " + db.error());

  kLog.info("📦 Initializing DownloadRegistry and EventBus");
  auto registry = downloads::DownloadRegistry::open(*db);
  // Only a failure that the database handle reports as corruption leads to replacing the file; for
  // any other cause the file stays in place and the check further down returns the error. The
  // handle must be asked before it is released below.
  if (!registry && downloads::last_failure_was_corruption(**db)) {
    // A damaged file would stop every later start too: set it aside (kept
    // for inspection) and start with a fresh one.
    db->reset();
    auto moved = downloads::set_aside_corrupt_db(db_path);
    // The registry result still holds the first failure, since it is reassigned only after the new
    // database is open, so this message and the log line below can both name the original cause.
    if (!moved) return fail("Failed to initialize download registry: " + registry.error() + "; " + moved.error());
    kLog.error("❌ downloads.db is damaged ({}); moved aside to {} and starting with a new one", registry.error(),
               moved->string());
    db = downloads::open_downloads_db(db_path);
    if (!db) return fail("Failed to open downloads database: " + db.error());
    // Tried once more on the fresh file, with no further recovery: a second failure ends the setup
    // at the next check.
    registry = downloads::DownloadRegistry::open(*db);
  }
  if (!registry) return fail("Failed to initialize download registry: " + registry.error());
  // The bus is attached to the registry, and later to the queue, before either is registered, so
  // whoever finds them in the app's state gets an object that already has its emitter.
  auto bus = std::make_shared<events::EventBus>(app);
  (*registry)->set_event_emitter(bus);
  register_state(app, options, *registry);
  // Plugin contexts built from the application's state find it here.
  register_state<plugin_api::DownloadSessionHost>(app, options, *registry);
  register_state(app, options, bus);
  kLog.info("✅ DownloadRegistry and EventBus initialized successfully");

  kLog.info("📦 Initializing DownloadQueue");
  // Its stored items load beside the rest of the start, which does not wait
  // for them; the items left submitting by the previous run are recovered
  // after the load, before any operation of the queue runs.
  auto queue = download_queue::DownloadQueue::open_loading(*db);
  // From here the queue is usable as an object, though its stored items may still be loading.
  if (!queue) return fail("Failed to initialize download queue: " + queue.error());
  (*queue)->set_event_emitter(bus);
  register_state(app, options, *queue);
  kLog.info("✅ DownloadQueue initialized successfully");

  kLog.info("📦 Initializing vorn-client core...");
  vorn_client_commands::ClientStartOptions client_start;
  client_start.make_daemon = options.discovery_daemon;
  client_start.on_manage = options.on_manage;
  // The one initialization result here that does not stop the setup: the error is logged and the
  // start goes on without a working client.
  if (auto client = vorn_client_commands::init_vorn_client_with(app, client_start); !client) {
    kLog.error("❌ Failed to initialize vorn-client: {}", client.error());
  } else {
    kLog.info("✅ Vorn-client core initialized");
  }

  // One strikes object serves both the app's state and the plugin registry created next, so both
  // see the same counts.
  auto strikes = plugins::registry::SessionStrikes::create();
  register_state(app, options, strikes);
  auto plugin_registry = plugins::registry::PluginRegistry::create(strikes);
  register_state(app, options, plugin_registry);

  auto boot = options.args ? plugins::boot_cli::parse_boot_cli_args(*options.args)
                           : plugins::boot_cli::parse_boot_cli_options();
  if (boot.safe_mode) kLog.info("🛡️ CLI safe mode requested (--safe-mode)");
  register_state(app, options, std::make_shared<plugins::boot_cli::BootCliOptions>(boot));

  // Registered before the plugin system starts, and the same object is handed to that start, so
  // code that looks it up in the state and the boot itself share one instance.
  auto ready = std::make_shared<plugins::boot::PluginSystemReady>();
  register_state(app, options, ready);

  // Needs the registry, bus, plugin registry, ready object and queue from the steps above, so it
  // cannot move ahead of any of them.
  plugins::boot::start_plugin_system(
      app, plugins::boot::PluginSystemStart{*registry, bus, plugin_registry, ready, *queue});

  // An error here ends the setup, and then neither server mode nor the shutdown signal handlers
  // are set up.
  VORN_TRY_VOID(desktop_menu::add_show_logs_menu_item(app));
  server_mode::init_server_mode(app);
  shutdown::register_shutdown_signal_handlers(app);
  return {};
}

}  // namespace vorn
