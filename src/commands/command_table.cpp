/*
 * Binds the command names that arrive over IPC to C++ functions through one table. build_table()
 * makes the rows, command_table() builds them on first use and keeps them, and invoke_handler()
 * passes them with each call to dispatch(). Most rows point straight at the function that does the
 * work. The small adapters above the table serve the cases where a signature or result does not
 * fit a row: they convert the application reference with app_ref(), or turn a typed install result
 * into JSON. They hold no state of their own; what they need arrives as parameters described by
 * the row.
 */
#include "commands/command_table.hpp"

#include <map>
#include <vector>

#include "commands/app_commands.hpp"
#include "commands/diagnostic_file.hpp"
#include "commands/read_file_base64.hpp"
#include "commands/settings_commands.hpp"
#include "commands/system_diagnostic.hpp"
#include "downloads/queue/commands.hpp"
#include "downloads/queue/download_queue.hpp"
#include "downloads/commands.hpp"
#include "downloads/download_registry.hpp"
#include "metadata/enrichment.hpp"
#include "media_client/jellyfin_lan.hpp"
#include "plugin_host/boot.hpp"
#include "plugin_host/boot_cli.hpp"
#include "plugin_store/boot_journal.hpp"
#include "plugin_host/commands/app_ref.hpp"
#include "plugin_host/commands/extensions_fs.hpp"
#include "plugin_host/commands/health.hpp"
#include "install/commands/download.hpp"
#include "install/commands/manual.hpp"
#include "install/commands/staging.hpp"
#include "plugin_host/commands/invoke.hpp"
#include "plugin_host/commands/listing.hpp"
#include "plugin_host/commands/management.hpp"
#include "plugin_store/plugin_store.hpp"
#include "plugin_store/register_from_disk_command.hpp"
#include "install/update/journal_commands.hpp"
#include "lifecycle/server_mode/close_to_tray.hpp"
#include "media_client/client_state.hpp"
#include "media_client/command_bodies.hpp"
#include "media_client/web_trust.hpp"

namespace vorn::commands {

namespace {

using plugins::PluginStoreMutex;
using plugins::boot::PluginSystemReady;
using plugins::registry::SharedPluginRegistry;
using std::string;
namespace pc = plugins::commands;
namespace vc = vorn_client_commands;
using vc::VornClientState;

using Registry = std::shared_ptr<SharedPluginRegistry>;
using Store = std::shared_ptr<PluginStoreMutex>;
using AppRef = std::reference_wrapper<shell::AppHandle>;
namespace staging = plugins::commands::install;
using JsonValue = plugins::commands::InvokeResult::value_type;

// The parameters follow the row's descriptors one for one. plugin_id and command are both strings,
// so swapping them here or in the row would still compile and would send the command name as the
// plugin id. args stays a JSON value and is not inspected here.
rt::Awaitable<pc::InvokeResult> invoke_body(Registry registry, Store store, AppRef app, string plugin_id,
                                            string command, JsonValue args) {
  // This is a plain function, not a coroutine: its own parameters end when it returns, while the
  // awaitable it hands back may still have work to do. They are therefore moved into the callee
  // rather than kept here and lent out.
  return pc::invoke_plugin_command(std::move(registry), std::move(store), pc::app_ref(app), std::move(plugin_id),
                                   std::move(command), std::move(args));
}

// The application comes last here, after the plugin id, unlike in invoke_body, where it comes
// before. Each adapter follows its own row, so a change to one order needs the same change in the
// other place.
rt::Awaitable<pc::JsonReply> clear_quarantine_body(Registry registry, Store store, string plugin_id, AppRef app) {
  return pc::clear_plugin_quarantine(std::move(registry), std::move(store), std::move(plugin_id), pc::app_ref(app));
}

// The marketplace download: the plugin id, or the install error's JSON text.
rt::Awaitable<Result<nlohmann::json, string>> marketplace_download_body(
    Registry registry, Store store, std::shared_ptr<pc::install::DownloadCancellationState> cancellation,
    string download_url, bool approved_permissions, AppRef app) {
  // All the owning parameters are given away in this call and must not be read below it.
  // approved_permissions is passed on exactly as the page sent it; this adapter makes no decision
  // from it. The cancellation state is shared, not copied: it is the same managed type that the
  // cancel command receives.
  auto running = pc::install::download_and_install_plugin(std::move(registry), std::move(store),
                                                          std::move(cancellation), std::move(download_url),
                                                          approved_permissions, pc::app_ref(app));
  // The await consumes the awaitable, hence the move; the adapter has to be a coroutine because it
  // needs the finished result before it can convert it.
  auto installed = co_await std::move(running);
  // The error already is JSON text, so it is forwarded with fail() as a plain string. Sending it
  // through fail_text(), as install_outcome does with its messages, would treat that JSON as
  // ordinary words and wrap it a second time.
  if (!installed) co_return fail(std::move(installed).error());
  co_return nlohmann::json(std::move(*installed));
}

// This command works beside a running download, not inside it: the two rows meet only through the
// DownloadCancellationState they both name. Keep that type the same in both rows, or a cancel
// would act on an object the download never looks at.
Result<nlohmann::json, string> cancel_download_body(std::shared_ptr<pc::install::DownloadCancellationState> state) {
  // The body reaches the state by reference and keeps no share of it after the call. Whatever the
  // cancel reports becomes the successful reply; this body itself never produces the error side of
  // its result, which is there to fit the row.
  return nlohmann::json(pc::install::cancel_plugin_download(*state));
}

// An adapter is needed here because the function takes the application in the app_ref() form. Rows
// such as unload_plugin also pass the application but bind their function directly, so check the
// signature of a new command before writing an adapter for it.
rt::Awaitable<pc::JsonReply> extension_manifests_body(Registry registry, AppRef app) {
  return pc::get_plugin_extension_manifests(std::move(registry), pc::app_ref(app));
}

// Installs from a package file on disk: the answer as the page reads it,
// every failure a JSON string.
template <class T>
rt::Awaitable<Outcome> install_outcome(rt::Awaitable<Result<T, string>> installing) {
  // The awaitable is a by-value parameter, so it lives in this coroutine's frame and stays valid
  // across the suspension even though the adapter that created it has already returned. Taking it
  // by reference would leave it dangling at that point.
  auto installed = co_await std::move(installing);
  // These errors are plain messages, not JSON, so they need fail_text(). The marketplace adapter
  // differs on purpose of format: its error text is JSON before it gets there.
  if (!installed) co_return fail_text(std::move(installed.error()));
  // T is whatever the install yields; the only demand made on it is that Json can be constructed
  // from it, so a new result type needs a JSON conversion and no change here.
  co_return Json(std::move(*installed));
}

// Store comes before registry, the reverse of hotload_body, because the two install functions take
// them in opposite orders. The row for install_plugin_from_path lists its states the same way.
rt::Awaitable<Outcome> install_from_path_body(Store store, Registry registry, AppRef app, string plugin_path,
                                              bool approved_permissions) {
  // The inner call is an argument, so it is made first and its awaitable then moves into the
  // wrapper. The adapter itself awaits nothing and only passes on the wrapper's awaitable.
  return install_outcome(staging::install_plugin_from_path(std::move(store), std::move(registry), pc::app_ref(app),
                                                           std::move(plugin_path), approved_permissions));
}

// Shares install_outcome with the install from a path, so both commands answer success and failure
// in the same shape. A change to the reply format belongs in that template, not in either adapter.
rt::Awaitable<Outcome> hotload_body(Registry registry, Store store, AppRef app, string plugin_path,
                                    bool approved_permissions) {
  return install_outcome(staging::hotload_plugin(std::move(registry), std::move(store), pc::app_ref(app),
                                                 std::move(plugin_path), approved_permissions));
}

// Descriptors are positional: reload_plugin takes registry, store, application, id, while
// rollback_plugin takes store, registry, id, application. Read a State by its type, not its label,
// since "registry" marks the plugin registry in list_plugins but the download registry in
// list_downloads. OptArg marks a value the page may omit, such as the deviceName of pair_server.
// The row kind follows the body: cancel_download_body returns a finished result and is a
// sync_command, hotload_body returns an awaitable and is an async_command, and queue changes that
// may wait on a database lock are blocking_command rows.
std::vector<Command> build_table() {
  // One row per command: name, body, parameters in the order they are taken.
  return {
      sync_command("get_app_environment", get_app_environment, App{"app"}),
      sync_command("get_device_ui_mode", get_device_ui_mode, App{"app"}),
      sync_command("save_appearance_settings", save_appearance_settings,
                   App{"appHandle"}, Arg<string>{"theme"}, Arg<string>{"colorScheme"}),
      sync_command("set_window_background_color", set_window_background_color,
                   CallingWindow{}, Arg<double>{"red"}, Arg<double>{"green"}, Arg<double>{"blue"}),
      sync_command("write_diagnostic_file", write_diagnostic_file,
                   App{"app"}, Arg<string>{"filename"}, Arg<string>{"content"}),
      sync_command("collect_system_diagnostic", collect_system_diagnostic, App{"app"}),
      sync_command("restart_app", restart_app, App{"appHandle"}),
      sync_command("set_close_to_tray", server_mode::set_close_to_tray, App{"app"}, Arg<bool>{"enabled"}),
      sync_command("is_plugin_system_ready", is_plugin_system_ready, State<PluginSystemReady>{"ready"}),
      sync_command("register_plugins_from_disk", plugins::register_plugins_from_disk,
                   State<PluginStoreMutex>{"registryState"}),
      sync_command("get_safe_mode_state", plugins::boot_journal::get_safe_mode_state,
                   State<plugins::boot_cli::BootCliOptions>{"bootCli"}, App{"appHandle"}),
      sync_command("clear_safe_mode", plugins::boot_journal::clear_safe_mode,
                   State<PluginStoreMutex>{"registryState"}, App{"appHandle"}),
      sync_command("is_plugin_enabled", pc::is_plugin_enabled, State<PluginStoreMutex>{"registryState"},
                   Arg<string>{"pluginId"}),
      // The update transaction's interface side.
      sync_command("report_surface_activation", plugins::update::report_surface_activation, App{"appHandle"},
                   Arg<plugins::SurfaceActivationReport>{"report"}),
      sync_command("list_plugin_update_journal", plugins::update::list_plugin_update_journal,
                   State<PluginStoreMutex>{"registryState"}),
      sync_command("read_plugin_translation", pc::read_plugin_translation, Arg<string>{"pluginId"},
                   Arg<string>{"translationsPath"}, Arg<string>{"locale"}, Arg<string>{"namespace"},
                   App{"appHandle"}),
      sync_command("read_plugin_extension_code", pc::read_plugin_extension_code, Arg<string>{"pluginId"},
                   Arg<string>{"entry"}, App{"appHandle"}),
      sync_command("report_extension_health", pc::report_extension_health, State<PluginStoreMutex>{"registryState"},
                   Arg<string>{"pluginId"}, Arg<bool>{"loaded"}, OptArg<string>{"error"}),
      sync_command("get_platform_info", get_platform_info),
      async_command("read_file_base64", read_file_base64, Arg<string>{"path"}),
      async_command("get_all_plugin_health", pc::get_all_plugin_health, State<PluginStoreMutex>{"registryState"},
                    State<SharedPluginRegistry>{"runtime"}),
      async_command("get_plugin_health", pc::get_plugin_health, State<PluginStoreMutex>{"registryState"},
                    State<SharedPluginRegistry>{"runtime"}, Arg<string>{"pluginId"}),
      async_command("list_installed_plugins", pc::list_installed_plugins, State<PluginStoreMutex>{"registryState"},
                    State<SharedPluginRegistry>{"runtime"}),
      async_command("get_plugin_extension_manifests", extension_manifests_body, State<SharedPluginRegistry>{"registry"},
                    App{"appHandle"}),
      async_command("list_plugins_with_metadata", pc::list_plugins_with_metadata,
                    State<SharedPluginRegistry>{"registry"}),
      async_command("get_plugin_metadata", pc::get_plugin_metadata, State<SharedPluginRegistry>{"registry"},
                    Arg<string>{"pluginId"}),
      async_command("list_plugins", pc::list_plugins, State<SharedPluginRegistry>{"registry"}),
      async_command("invoke_plugin_command", invoke_body, State<SharedPluginRegistry>{"registry"},
                    State<PluginStoreMutex>{"registryState"}, App{"appHandle"}, Arg<string>{"pluginId"},
                    Arg<string>{"command"}, Arg<JsonValue>{"args"}),
      async_command("uninstall_plugin", pc::uninstall_plugin, State<PluginStoreMutex>{"registryState"},
                    State<SharedPluginRegistry>{"runtime"}, Arg<string>{"pluginId"}, App{"appHandle"}),
      async_command("disable_plugin", pc::disable_plugin, State<PluginStoreMutex>{"registryState"},
                    State<SharedPluginRegistry>{"runtime"}, Arg<string>{"pluginId"}, App{"appHandle"}),
      async_command("enable_plugin", pc::enable_plugin, State<PluginStoreMutex>{"registryState"},
                    State<SharedPluginRegistry>{"runtime"}, Arg<string>{"pluginId"}, App{"appHandle"}),
      async_command("unload_plugin", pc::unload_plugin, State<SharedPluginRegistry>{"runtime"},
                    Arg<string>{"pluginId"}, App{"appHandle"}),
      async_command("load_plugin", pc::load_plugin, State<PluginStoreMutex>{"registryState"},
                    State<SharedPluginRegistry>{"runtime"}, Arg<string>{"pluginId"}, App{"appHandle"}),
      async_command("reload_plugin", pc::reload_plugin, State<SharedPluginRegistry>{"registry"},
                    State<PluginStoreMutex>{"registryState"}, App{"appHandle"}, Arg<string>{"pluginId"}),
      async_command("rollback_plugin", pc::rollback_plugin, State<PluginStoreMutex>{"registryState"},
                    State<SharedPluginRegistry>{"runtime"}, Arg<string>{"pluginId"}, App{"appHandle"}),
      async_command("clear_plugin_quarantine", clear_quarantine_body, State<SharedPluginRegistry>{"registry"},
                    State<PluginStoreMutex>{"registryState"}, Arg<string>{"pluginId"}, App{"appHandle"}),

      // The marketplace download and its cancel.
      async_command("download_and_install_plugin", marketplace_download_body, State<SharedPluginRegistry>{"registry"},
                    State<PluginStoreMutex>{"registryState"},
                    State<pc::install::DownloadCancellationState>{"cancellation"}, Arg<string>{"downloadUrl"},
                    Arg<bool>{"approvedPermissions"}, App{"appHandle"}),
      sync_command("cancel_plugin_download", cancel_download_body,
                   State<pc::install::DownloadCancellationState>{"state"}),

      // Package inspection: file work on the blocking pool, never on the
      // delivering thread.
      async_command("get_file_metadata", staging::get_file_metadata, Arg<string>{"path"}),
      async_command("get_plugin_preview_info", staging::get_plugin_preview_info, Arg<string>{"pluginPath"}),
      async_command("calculate_plugin_hash", staging::calculate_plugin_hash, Arg<string>{"pluginPath"}),
      async_command("verify_plugin_signature", staging::verify_plugin_signature, Arg<string>{"pluginPath"},
                    OptArg<plugins::PluginSignature>{"signature"}),
      async_command("verify_plugin_from_path", staging::verify_plugin_from_path, Arg<string>{"pluginPath"}),
      async_command("extract_plugin_manifest", staging::extract_plugin_manifest, Arg<string>{"pluginPath"}),

      // Installs from a package file, and the files the page saves for them
      // (a save may write a whole package: on the blocking pool).
      async_command("install_plugin_from_path", install_from_path_body, State<PluginStoreMutex>{"registryState"},
                    State<SharedPluginRegistry>{"registry"}, App{"appHandle"}, Arg<string>{"pluginPath"},
                    Arg<bool>{"approvedPermissions"}),
      async_command("hotload_plugin", hotload_body, State<SharedPluginRegistry>{"registry"},
                    State<PluginStoreMutex>{"registryState"}, App{"appHandle"}, Arg<string>{"pluginPath"},
                    Arg<bool>{"approvedPermissions"}),
      async_command("save_temp_plugin_file", staging::save_temp_plugin_file, Arg<string>{"fileName"},
                    Arg<std::vector<std::uint8_t>>{"fileData"}),
      sync_command("delete_temp_plugin_file", staging::delete_temp_plugin_file, Arg<string>{"filePath"}),

      // The media-server client.
      async_command("set_prefs", vc::set_prefs, Arg<JsonValue>{"prefs"}, State<VornClientState>{"state"}),
      async_command("get_prefs", vc::get_prefs, State<VornClientState>{"state"}),
      async_command("get_stream_url", vc::get_stream_url, Arg<string>{"mediaId"}, State<VornClientState>{"state"}),
      async_command("search_media", vc::search_media, Arg<string>{"query"}, State<VornClientState>{"state"}),
      async_command("list_media", vc::list_media, OptArg<string>{"libraryId"}, State<VornClientState>{"state"}),
      async_command("list_libraries", vc::list_libraries, State<VornClientState>{"state"}),
      async_command("get_session", vc::get_session, State<VornClientState>{"state"}),
      async_command("disconnect_server", vc::disconnect_server, State<VornClientState>{"state"}),
      async_command("pair_server", vc::pair_server, Arg<string>{"host"}, Arg<std::uint16_t>{"port"},
                    Arg<string>{"code"}, OptArg<string>{"deviceName"}, App{"appHandle"},
                    State<VornClientState>{"state"}),
      async_command("select_server", vc::select_server, Arg<string>{"host"}, Arg<std::uint16_t>{"port"},
                    OptArg<string>{"token"}, OptArg<string>{"certSha256"}, OptArg<bool>{"useTls"}, App{"appHandle"},
                    State<VornClientState>{"state"}),
      async_command("probe_server", vc::probe_server, Arg<string>{"host"}, Arg<std::uint16_t>{"port"}),
      async_command("list_servers", vc::list_servers, State<VornClientState>{"state"}),
      async_command("get_local_server_id", vc::get_local_server_id, State<SharedPluginRegistry>{"registry"}),
      // The web trust: the pinned fetch of the trusted media server.
      sync_command("set_web_server_trust", web_trust::set_web_server_trust, OptArg<string>{"origin"},
                   OptArg<string>{"certSha256"}, OptArg<string>{"token"}),
      async_command("web_trust_fetch", web_trust::web_trust_fetch, Arg<string>{"url"}, Arg<string>{"method"},
                    Arg<std::map<string, string>>{"headers"}, OptArg<string>{"body"}),
      // Jellyfin servers on the local network.
      async_command("discover_jellyfin_lan", jellyfin_lan::discover_jellyfin_lan),
      // Library enrichment in the media-server plugin's pipeline.
      async_command("trigger_enrichment_catchup", enrichment::trigger_enrichment_catchup,
                    State<SharedPluginRegistry>{"registry"}, OptArg<string>{"libraryId"}),
      async_command("get_enrichment_status", enrichment::get_enrichment_status, State<SharedPluginRegistry>{"registry"}),
      // Downloads: the queue, the registry's sessions and their controls.
      // The queue's changes write "downloads.db", whose lock a reporting
      // plugin holds in turn: on the blocking pool.
      blocking_command("retry_queued_download", download_queue::retry_queued_download,
                       State<download_queue::DownloadQueue>{"queue"}, Arg<string>{"id"}),
      blocking_command("cancel_queued_download", download_queue::cancel_queued_download,
                       State<download_queue::DownloadQueue>{"queue"}, Arg<string>{"id"}),
      sync_command("list_queue_items_by_plugin", download_queue::list_queue_items_by_plugin,
                   State<download_queue::DownloadQueue>{"queue"}, Arg<string>{"pluginId"}),
      sync_command("list_queue_items", download_queue::list_queue_items, State<download_queue::DownloadQueue>{"queue"}),
      blocking_command("enqueue_download", download_queue::enqueue_download,
                       State<download_queue::DownloadQueue>{"queue"}, Arg<string>{"pluginId"}, Arg<string>{"command"},
                       Arg<JsonValue>{"args"}),
      sync_command("list_downloads_by_plugin", downloads::list_downloads_by_plugin,
                   State<downloads::DownloadRegistry>{"registry"}, Arg<string>{"pluginId"}),
      sync_command("get_download", downloads::get_download, State<downloads::DownloadRegistry>{"registry"},
                   Arg<string>{"id"}),
      sync_command("list_downloads", downloads::list_downloads, State<downloads::DownloadRegistry>{"registry"}),
      async_command("cancel_download", downloads::cancel_download, State<downloads::DownloadRegistry>{"downloadRegistry"},
                    State<SharedPluginRegistry>{"pluginRegistry"}, Arg<string>{"id"}, OptArg<bool>{"removeFiles"}),
      async_command("resume_download", downloads::resume_download, State<downloads::DownloadRegistry>{"downloadRegistry"},
                    State<SharedPluginRegistry>{"pluginRegistry"}, Arg<string>{"id"}),
      async_command("pause_download", downloads::pause_download, State<downloads::DownloadRegistry>{"downloadRegistry"},
                    State<SharedPluginRegistry>{"pluginRegistry"}, Arg<string>{"id"}),
  };
}

}  // namespace

// The span only views the vector's storage. It stays valid between calls because the vector is
// static and const, so it neither goes out of scope nor reallocates; returning a span over a local
// table would dangle.
std::span<const Command> command_table() {
  // Initialisation of a function-local static is thread-safe, so concurrent first calls build the
  // table once, and later calls skip the work. If build_table() throws, the static stays unset and
  // the next call tries again. Building on first use also avoids depending on the initialisation
  // order of globals in other source files.
  static const std::vector<Command> table = build_table();
  return table;
}

// dispatch()'s answer is returned unchanged because the shell acts on it: turning a false into
// true here would leave an unknown command with no reply at all. The table is not modified after
// it is built, so this needs no lock around reading the rows.
bool invoke_handler(shell::AppHandle& app, shell::Invoke& invoke) {
  return dispatch(command_table(), app, invoke);
}

}  // namespace vorn::commands
