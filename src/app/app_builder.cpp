#include "app_builder.hpp"
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "lifecycle/app_teardown.hpp"
#include "auth_session.hpp"
#include "commands/command_table.hpp"
#include "context.hpp"
#include "data_folder_lock.hpp"
#include "lifecycle/deep_link.hpp"
#include "lifecycle/desktop_menu.hpp"
#include "events/state_events.hpp"
#include "lifecycle/exit_shutdown.hpp"
#include "initialize.hpp"
#include "opener_record.hpp"
#include "lifecycle/server_mode/server_mode.hpp"
#include "setup_app.hpp"
#include "lifecycle/shutdown.hpp"
#include "vorn/base/panic.hpp"
#include "vorn/log/config.hpp"
#include "vorn/log/log.hpp"
#include "vorn/plugin_oauth/plugin.hpp"
#include "vorn/queue_host/plugin.hpp"
#include "vorn/runtime/named_thread.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/shell/plugins/addons.hpp"
#include "vorn/shell/plugins/deep_link_service.hpp"
#include "vorn/shell/plugins/dialog_plugin.hpp"
#include "vorn/shell/core/event_batch.hpp"
#include "vorn/shell/plugins/http_plugin.hpp"
#include "vorn/shell/plugins/single_instance.hpp"
#include "vorn/shell/plugins/updater_plugin.hpp"
#include "vorn/web/assets.hpp"
#include "media_client/web_trust.hpp"

namespace vorn::app_builder {

namespace {

const vorn::log::Logger kLog("Vorn::app_builder");

constexpr std::size_t kContextStackBytes = 8ull * 1024 * 1024;

// A shell plugin whose behaviour is not part of this build yet: registered
// under its name so the order and the "plugin {} not found" rule hold, and
// every command of it is refused with a text that says so.
shell::ShellPlugin pending_plugin(std::string name) {
  shell::ShellPlugin p;
  p.name = name;
  p.handle = [name](shell::Invoke& call) {
    call.responder.reject_text(fmt::format("plugin {} has no command {} in this build", name, call.plugin_command));
    return true;
  };
  return p;
}

// A later launch, as the single-instance service hands it over (on its own
// thread): the window comes forward and the deep-link service takes the
// launch's links. Both run on the GTK thread, so nothing of it runs once the
// event loop has ended and the teardown drops the state they use.
void on_second_launch(shell::AppHandle& app, shell::LaunchInfo launch) {
  app.post_main([&app, launch = std::move(launch)] {
    deep_link::on_second_instance(app, launch.args, launch.cwd);
    if (auto links = app.try_state<shell::DeepLinkService>()) links->take_launch(app, launch.args);
  });
}

// This launch was handed to the running instance: it ends before any window
// exists, its lines copied to the log first.
[[noreturn]] void end_handed_over_launch() {
  kLog.info("🪟 Vorn is already running; this launch was handed to it");
  (void)initialize::drain_stderr_tee(initialize::kStderrTeeDrain);
  std::fflush(nullptr);
  std::_Exit(0);
}

// One program per data folder (data_folder_lock.hpp). When another program
// holds it, this launch is handed to that one where its single-instance
// socket can be reached (the owner names its socket folder in the lock
// file), as any second launch is; otherwise it ends with the reason.
Result<void, std::string> take_data_folder() {
  auto data_dir = shell::resolve_app_data_dir(context::kIdentifier);
  if (!data_dir) return {};  // no data folder to share: what needs one says so later
  const std::filesystem::path instance_folder = shell::default_instance_folder();
  VORN_TRY(bool owned, data_folder::claim_data_folder(*data_dir, instance_folder.string()));
  if (owned) return {};
  shell::SingleInstanceOptions options;
  options.folder = data_folder::owner_instance_folder(*data_dir).value_or(instance_folder.string());
  bool owner_ended = false;
  {
    auto claim = shell::SingleInstance::claim(options, shell::current_launch(), [](shell::LaunchInfo) {});
    if (claim && claim->role == shell::SingleInstance::Role::Secondary) end_handed_over_launch();
    // Primary: the owner no longer holds its single-instance lock. An owner
    // that is exiting keeps that lock until its process ends, and the claim
    // waited for it, so the data folder's lock is free now or in a moment.
    // The claim is given up at once (the service stops and removes its
    // socket); the application claims the instance for itself later.
    owner_ended = claim && claim->role == shell::SingleInstance::Role::Primary;
  }
  if (owner_ended) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      VORN_TRY(bool taken, data_folder::claim_data_folder(*data_dir, instance_folder.string()));
      if (taken) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
  }
  return vorn::fail("another Vorn program is running with the data folder " + data_dir->string() +
                    " and cannot be reached from this session (its runtime folder differs); end it first");
}

// A shell plugin whose service is built but whose commands are not yet:
// its commands are refused as a pending plugin's are.
shell::ShellPlugin without_commands_yet(shell::ShellPlugin plugin) {
  if (!plugin.handle) plugin.handle = pending_plugin(plugin.name).handle;
  return plugin;
}

// Level numbers of the web-view log record ("log://log").
int webview_level(vorn::log::Level level) {
  switch (level) {
    case vorn::log::Level::Trace:
      return 1;
    case vorn::log::Level::Debug:
      return 2;
    case vorn::log::Level::Info:
      return 3;
    case vorn::log::Level::Warn:
      return 4;
    case vorn::log::Level::Error:
    case vorn::log::Level::Off:
      return 5;
  }
  return 3;
}

void configure_logging() {
  vorn::log::Config config;
  config.global_level = vorn::log::Level::Info;
  config.to_stdout = true;
  auto data_dir = shell::resolve_app_data_dir(context::kIdentifier);
  if (data_dir) {
    std::filesystem::path dir = *data_dir / "logs";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) {
      config.log_dir = dir;
    } else {
      std::fprintf(stderr, "⚠️ cannot create the log directory %s: %s\n", dir.c_str(), ec.message().c_str());
    }
  }
  // The web-view sink is installed once the application exists.
  vorn::log::configure(config);
  vorn::log::install_glib_writer();
}

// Forwards log records to the interface in batches: one main-loop callback
// sends every record queued since the last one, so a burst from workers
// neither grows the main loop's queue nor stalls the window; beyond
// kMaxQueuedLogRecords records or kMaxQueuedLogBytes of their text, records
// are dropped and the batch says how many. A
// record logged while forwarding one is not forwarded again, so the sink
// cannot feed itself.
constexpr std::size_t kMaxQueuedLogRecords = 1000;
constexpr std::size_t kMaxQueuedLogBytes = std::size_t{256} << 10;

void install_webview_sink(shell::AppHandle& app) {
  auto batch = std::make_shared<shell::EventBatch>(app, "log://log", kMaxQueuedLogRecords, kMaxQueuedLogBytes,
                                                   [](std::uint64_t n) {
    return nlohmann::ordered_json{{"message", fmt::format("{} log records were not shown: too many at once", n)},
                                  {"level", webview_level(vorn::log::Level::Warn)}};
  });
  vorn::log::set_webview_sink([batch](const vorn::log::Record& record) {
    thread_local bool forwarding = false;
    if (forwarding) return;
    forwarding = true;
    batch->push(nlohmann::ordered_json{{"message", record.line}, {"level", webview_level(record.level)}},
                record.line.size());
    forwarding = false;
  });
}

// Answers one "vorn-pin" request through the process-wide web trust.
rt::Awaitable<void> handle_pin_request(shell::SchemeRequest request, shell::SchemeResponder responder) {
  return web_trust::handle_pin_request(web_trust::process_web_trust(), std::move(request), std::move(responder));
}

// Every menu event, of any menu; only "show-logs" does something.
void on_app_menu_event(shell::AppHandle& app, const std::string& id) { desktop_menu::reveal_log_file(app, id); }

void on_main_window_event(shell::AppHandle& app, shell::Window& window, shell::WindowEvent& event) {
  if (window.label() != "main" || event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  if (server_mode::enter_server_mode(app)) event.prevent_close = true;
}

}  // namespace

shell::AppContext create_context_on_thread(std::function<shell::AppContext()> make) {
  auto thread = rt::run_on_named_thread("vorn-context", kContextStackBytes, std::move(make));
  if (!thread) vorn::panic("unable to create thread with 8MiB stack");
  auto context = thread->join();
  if (!context) {
    std::fprintf(stderr, "the generated application context panicked during creation: %s\n",
                 context.error().message().c_str());
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return std::move(*context);
}

void on_run_event(shell::AppHandle& app, shell::RunEvent& event) {
  if (event.kind == shell::RunEvent::Kind::ExitRequested) {
    // Resident in the tray, or the plugins shut down within the exit limit.
    on_exit_requested(app, event);
    return;
  }
  if (event.kind != shell::RunEvent::Kind::Exit) return;
  // A plugin still inside shutdown() past the limit: nothing more is done
  // here; the process ends (or restarts) right after, freeing nothing.
  if (!exit_shutdown_left_running(app)) app_teardown::tear_down(app);
  // Before the process ends or is replaced by a restart: the lines written
  // so far reach the log, and descriptor 2 is the inherited one again.
  if (!initialize::drain_stderr_tee(initialize::kStderrTeeDrain)) {
    kLog.warn("⚠️ Standard error not fully copied to the log before the exit");
  }
}

void register_shell_plugins(shell::AppBuilder& builder, ShellPluginSettings settings) {
  shell::SingleInstancePluginSettings instance;
  instance.options.folder =
      settings.instance_folder.empty() ? shell::default_instance_folder() : settings.instance_folder;
  instance.on_second_launch = &on_second_launch;
  instance.on_handed_over = settings.on_handed_over ? settings.on_handed_over : [] { end_handed_over_launch(); };
  builder.plugin(without_commands_yet(shell::single_instance_plugin(std::move(instance))))
      .plugin(shell::log_plugin())
      .plugin(shell::opener_plugin(settings.launcher ? std::move(*settings.launcher) : shell::desktop_launcher()))
      .plugin(shell::deep_link_plugin(std::move(settings.launch_args)))
      .plugin(shell::http_plugin())
      .plugin(shell::dialog_plugin(shell::gtk_dialogs()))
      .plugin(shell::process_plugin())
      .plugin(auth_session::build_auth_session_plugin())
      .plugin(shell::store_plugin())
      .plugin(queue_host::playback_queue_plugin())
      .plugin(plugin_oauth::build_oauth_plugin())
      .plugin(shell::updater_plugin());
  kLog.info("🔗 Deep link plugin initialized");
  builder.plugin(pending_plugin("global-shortcut"));
}

void install_handlers(shell::AppBuilder& builder) {
  builder.setup(&setup_app).invoke_handler([](shell::Invoke& call) {
    return commands::invoke_handler(*call.app, call);
  });
  builder.register_async_scheme("vorn-pin", [](shell::SchemeRequest request, shell::SchemeResponder responder) {
    // One task per request; nobody waits for it.
    rt::global_runtime()->spawn("vorn-pin", handle_pin_request(std::move(request), std::move(responder)));
  });
  builder.on_menu_event(&on_app_menu_event).on_window_event(&on_main_window_event);
}

Result<void, std::string> build_and_run_app() {
  // Before any file of the data folder (the log first) is opened.
  VORN_TRY_VOID(take_data_folder());
  // The "log" plugin's configuration: sinks, level and caps for the process.
  configure_logging();
  shell::AppBuilder builder;
  ShellPluginSettings settings;
  // Tests of the shipped program have the opener record its launches.
  settings.launcher = opener_record::launcher_from_env();
  register_shell_plugins(builder, std::move(settings));
  install_handlers(builder);

  shell::AppContext ctx =
      create_context_on_thread([] { return context::generate_context(web::embedded_assets()); });

  auto app = std::move(builder).build(std::move(ctx));
  if (!app) return vorn::fail(app.error());
  install_webview_sink((*app)->handle());
  events::coalesce_state_events((*app)->handle());

  // The teardown on the Exit run event has cleared the web-view sink; a
  // restart has replaced the process inside run().
  const int code = (*app)->run(&on_run_event);
  // The process ends here, before the application and its state are
  // destroyed: no plugin instance is destroyed and no library closed at exit
  // (a destructor or a plugin thread has no limit), and no static
  // destructor runs beside a thread still at work.
  shutdown::end_process_now(code);
}

}  // namespace vorn::app_builder
