// One plugin-system start in a process of its own, as the setup hook starts
// it: a headless application over the data directory given, the managed
// state the setup hook registers, then start_plugin_system on the runtime.
// Test plugins may kill this process on the way (the crash cases).
//
//   boot_child <data_dir> [options] [program arguments...]
//     --then-clear             run clear_safe_mode after the start
//     --then-panic             panic in a runtime task after the start
//     --cleanup-pending        register a start-up clean-up that never ends
//     --cleanup-done-after=MS  ... one that ends MS milliseconds after setup
//     --cleanup-wait=MS        shorten the wait for the clean-up
//     --record-durable=DIR     after every step of every store save, write
//                              what a power cut would leave of registry.json
//                              and its backup (only flushed data counts) as
//                              DIR/<n>.live and DIR/<n>.bak (".lost" when
//                              the live file's data was never flushed)
//     --run-update=DIR         after the start, run one update transaction
//                              with the unpacked package in DIR, answering
//                              its surface activation with ok; with
//                              VORN_UPDATE_KILL=row:N the process kills
//                              itself before the N-th journal write, with
//                              VORN_UPDATE_KILL=swap:P after swap step P;
//                              VORN_UPDATE_TRACE=FILE appends "row:N" and
//                              "swap:P" there at each place a kill could
//                              stop it (before the write, after the step)
//     --run-rollback=ID        after the start, roll plugin ID back to its
//                              kept previous payload as the user's "Roll
//                              back" does; VORN_UPDATE_KILL=swap:P and
//                              VORN_UPDATE_TRACE work as for --run-update
//   Every other argument is a program argument ("-S", "--safe-mode-persist").
//
// On success prints one line "@@result " + JSON: the emitted events, the log
// records, the ready flag, whether the worker started, the loaded plugin ids
// and the get_safe_mode_state reply; exit code 0.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <vorn/base/panic.hpp>
#include <vorn/json/codec.hpp>
#include <vorn/log/config.hpp>
#include <vorn/runtime/limits.hpp>
#include <vorn/runtime/runtime.hpp>
#include <vorn/shell/headless/headless.hpp>

#include "app/config.hpp"
#include "downloads/queue/worker.hpp"
#include "downloads/download_registry.hpp"
#include "downloads/downloads_db.hpp"
#include "downloads/queue/download_queue.hpp"
#include "events/bus.hpp"
#include "metadata/graphql.hpp"
#include "plugin_host/boot.hpp"
#include "plugin_host/boot_cli.hpp"
#include "plugin_store/boot_journal.hpp"
#include "plugin_host/lifecycle/rollback.hpp"
#include "install/packaging.hpp"
#include "install/update/journal.hpp"
#include "install/update/journal_commands.hpp"
#include "install/update/transaction.hpp"
#include "plugin_host/dispatcher.hpp"
#include "plugin_store/plugin_store.hpp"
#include "plugin_host/registry/plugin_registry.hpp"
#include "plugin_host/registry/session_strikes.hpp"

using namespace vorn;
using J = nlohmann::json;

namespace {

std::mutex g_log_mutex;
J g_logs = J::array();

void note_log(const std::string& target, const std::string& level, const std::string& message) {
  std::lock_guard lock(g_log_mutex);
  g_logs.push_back(J{{"target", target}, {"level", level}, {"message", message}});
}

[[noreturn]] void die(const std::string& why) {
  std::cerr << "boot_child: " << why << std::endl;
  _exit(3);
}

// The durable state of the store's two files as the saves flush them.
struct DurableRecord {
  std::filesystem::path plugins, out;
  std::string live, bak;
  bool live_lost = false, tmp_flushed = false;
  int step = 0;
} g_durable;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void record_durable(plugins::SavePoint point) {
  auto& d = g_durable;
  using P = plugins::SavePoint;
  if (point == P::after_backup) d.bak = read_all(d.plugins / "registry.json.bak");  // flushed copy
  if (point == P::after_fsync) d.tmp_flushed = true;
  if (point == P::after_rename) {
    d.live_lost = !d.tmp_flushed;
    d.live = d.tmp_flushed ? read_all(d.plugins / "registry.json") : std::string();
    d.tmp_flushed = false;
  }
  const std::string n = std::to_string(d.step++);
  std::ofstream(d.out / (n + (d.live_lost ? ".lost" : ".live")), std::ios::binary) << d.live;
  std::ofstream(d.out / (n + ".bak"), std::ios::binary) << d.bak;
}

// Where the update run kills the process (VORN_UPDATE_KILL), and the file
// that lists the places it passes (VORN_UPDATE_TRACE).
int g_kill_row = 0;  // before this journal write (1-based); 0: none
int g_rows = 0;
std::optional<plugins::packaging::SwapPoint> g_kill_swap;
std::string g_update_trace;

void passed(const std::string& place) {
  if (!g_update_trace.empty()) std::ofstream(g_update_trace, std::ios::app) << place << '\n';
}

void arm_update_kill() {
  if (const char* trace = std::getenv("VORN_UPDATE_TRACE")) g_update_trace = trace;
  if (const char* kill_at = std::getenv("VORN_UPDATE_KILL")) {
    const std::string s = kill_at;
    if (s.rfind("row:", 0) == 0) g_kill_row = std::stoi(s.substr(4));
    if (s.rfind("swap:", 0) == 0) g_kill_swap = static_cast<plugins::packaging::SwapPoint>(std::stoi(s.substr(5)));
  }
  if (g_kill_row == 0 && !g_kill_swap && g_update_trace.empty()) return;
  plugins::update::set_journal_hook([](const plugins::UpdateRecord&) -> std::optional<std::string> {
    passed("row:" + std::to_string(++g_rows));
    if (g_rows == g_kill_row) ::raise(SIGKILL);
    return std::nullopt;
  });
  plugins::packaging::set_swap_hook([](plugins::packaging::SwapPoint p) {
    passed("swap:" + std::to_string(static_cast<int>(p)));
    if (g_kill_swap == p) ::raise(SIGKILL);
  });
}

// One transaction over the started application, as an install command
// runs it; the answer is the plugin id or {"error": text}.
J run_update(const std::shared_ptr<shell::HeadlessApp>& app, const std::shared_ptr<rt::Runtime>& runtime,
             const std::filesystem::path& package_dir) {
  auto store = app->try_state<plugins::PluginStoreMutex>();
  auto registry = app->try_state<plugins::registry::SharedPluginRegistry>();
  if (!store || !registry) die("no store or registry after the start");
  shell::AppHandle* handle = app.get();
  app->listen("plugin:reloaded", [handle](std::string_view text) {
    const J payload = J::parse(text);
    if (payload["tx_id"].is_null()) return;
    plugins::SurfaceActivationReport report;
    report.tx_id = payload["tx_id"].get<std::string>();
    report.plugin_id = payload["plugin_id"].get<std::string>();
    report.ok = true;
    (void)plugins::update::report_surface_activation(*handle, report);
  });
  auto package = std::make_shared<plugins::packaging::ExtractedPackage>();
  auto manifest = json::from_text<plugins::PluginManifest>(read_all(package_dir / "manifest.json"));
  if (!manifest) die("package manifest: " + manifest.error().text());
  package->manifest = std::move(*manifest);
  package->extract_dir = package_dir;
  package->binary_path = package_dir / package->manifest.binary.name;
  std::filesystem::path plugins_dir;
  {
    auto guard = store->lock();
    if (!guard) die("store lock");
    plugins_dir = (*guard)->plugins_dir();
  }
  arm_update_kill();
  auto result = runtime->block_on(plugins::update::run_update_transaction(
      plugins_dir, std::move(package), store, registry, app, plugins::PluginSource::manual));
  return result ? J(*result) : J{{"error", result.error()}};
}

// The user's rollback of one plugin over the started application; the
// answer is the restored version or {"error": text}.
J run_rollback(const std::shared_ptr<shell::HeadlessApp>& app, const std::shared_ptr<rt::Runtime>& runtime,
               const std::string& plugin_id) {
  auto store = app->try_state<plugins::PluginStoreMutex>();
  auto registry = app->try_state<plugins::registry::SharedPluginRegistry>();
  if (!store || !registry) die("no store or registry after the start");
  std::filesystem::path plugin_dir;
  {
    auto guard = store->lock();
    if (!guard) die("store lock");
    plugin_dir = (*guard)->plugins_dir() / plugin_id;
  }
  arm_update_kill();
  auto result = runtime->block_on(
      plugins::lifecycle::rollback_plugin_to_previous(plugin_id, plugin_dir, store, registry, app, false));
  return result ? J(result->version) : J{{"error", result.error()}};
}

std::optional<long> option_value(const std::string& arg, const std::string& name) {
  if (arg.rfind(name, 0) != 0) return std::nullopt;
  return std::stol(arg.substr(name.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: boot_child <data_dir> [options] [args...]");
  const std::filesystem::path data_dir = argv[1];
  bool then_clear = false, then_panic = false, cleanup_pending = false;
  std::optional<std::filesystem::path> update_package;
  std::optional<std::string> rollback_id;
  std::optional<long> cleanup_done_after, cleanup_wait;
  std::vector<std::string> program_args{"vorn"};
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--then-clear") then_clear = true;
    else if (a == "--then-panic") then_panic = true;
    else if (a == "--cleanup-pending") cleanup_pending = true;
    else if (auto v = option_value(a, "--cleanup-done-after=")) cleanup_done_after = v;
    else if (auto w = option_value(a, "--cleanup-wait=")) cleanup_wait = w;
    else if (a.rfind("--run-update=", 0) == 0) update_package = a.substr(std::string("--run-update=").size());
    else if (a.rfind("--run-rollback=", 0) == 0) rollback_id = a.substr(std::string("--run-rollback=").size());
    else if (a.rfind("--record-durable=", 0) == 0) {
      // The files as the previous start left them count as flushed.
      g_durable.out = a.substr(std::string("--record-durable=").size());
      g_durable.plugins = data_dir / "plugins";
      g_durable.live = read_all(g_durable.plugins / "registry.json");
      g_durable.bak = read_all(g_durable.plugins / "registry.json.bak");
      plugins::set_save_hook(&record_durable);
    }
    else program_args.push_back(a);
  }

  log::Config log_config;
  log_config.global_level = log::Level::Debug;
  log_config.to_stdout = false;
  log_config.webview = [](const log::Record& r) {
    note_log(r.target, std::string(log::level_name(r.level)), r.message);
  };
  log::configure(log_config);
  // Stands for the process start-up hook, which the start must replace.
  set_panic_hook([](const PanicInfo& info) { note_log("child", "HOOK", "original hook: " + info.description()); });

  std::optional<rt::ScopedLimitOverride> wait_override;
  if (cleanup_wait) wait_override.emplace(plugins::boot::kStartupCleanupWait, std::chrono::milliseconds(*cleanup_wait));

  auto runtime = rt::Runtime::create(rt::RuntimeOptions{2, 4, "boot-rt"});
  rt::ScopedGlobalRuntime runtime_scope(runtime);

  shell::HeadlessApp::Options app_options;
  app_options.data_dir = data_dir;
  auto built = shell::HeadlessApp::build(shell::AppBuilder{}, shell::AppContext{}, app_options);
  if (!built) die("headless app: " + built.error());
  std::shared_ptr<shell::HeadlessApp> app(std::move(*built));

  // The managed state the setup hook registers before the start.
  auto config = std::make_shared<config::AppConfig>();
  config->host_enrichment_enabled = true;
  app->manage(config);
  app->manage(graphql::PluginGraphQLClient::create(*config));
  std::filesystem::create_directories(data_dir);
  auto db = downloads::open_downloads_db(data_dir / "downloads.db");
  if (!db) die(db.error());
  auto downloads = downloads::DownloadRegistry::open(*db);
  if (!downloads) die(downloads.error());
  auto queue = download_queue::DownloadQueue::open(*db);
  if (!queue) die(queue.error());
  auto bus = std::make_shared<events::EventBus>(*app);
  app->manage(*downloads);
  app->manage(bus);
  app->manage(*queue);
  auto strikes = plugins::registry::SessionStrikes::create();
  app->manage(strikes);
  auto registry = plugins::registry::PluginRegistry::create(strikes);
  app->manage(registry);
  auto boot_cli = std::make_shared<plugins::boot_cli::BootCliOptions>(plugins::boot_cli::parse_boot_cli_args(program_args));
  app->manage(boot_cli);
  auto ready = std::make_shared<plugins::boot::PluginSystemReady>();
  app->manage(ready);

  plugins::boot::PluginSystemStart start{*downloads, bus, registry, ready, *queue};
  std::thread cleanup_thread;
  if (cleanup_pending || cleanup_done_after) {
    start.startup_cleanup = std::make_shared<plugins::boot::StartupCleanupDone>();
    if (cleanup_done_after) {
      cleanup_thread = std::thread([latch = start.startup_cleanup, ms = *cleanup_done_after] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (const char* log = std::getenv("VORN_BOOT_PLUGIN_LOG")) std::ofstream(log, std::ios::app) << "cleanup:done\n";
        latch->signal();
      });
    }
  }

  plugins::boot::start_plugin_system(*app, start);

  // Ready is set just before the worker starts; a failed start starts none.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto failed = [&] {
    for (const auto& e : app->emitted())
      if (e.event == "system_error") return true;
    return false;
  };
  while (!(ready->get() && (app->try_state<download_queue::DownloadQueueWorkerTask>() || failed()))) {
    if (std::chrono::steady_clock::now() > deadline) die("the plugin-system start did not finish");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (cleanup_thread.joinable()) cleanup_thread.join();

  J result = J::object();
  if (then_clear) {
    auto store = app->try_state<plugins::PluginStoreMutex>();
    if (!store) die("no PluginStore registered");
    auto cleared = plugins::boot_journal::clear_safe_mode(store, *app);
    result["clear"] = cleared ? J(*cleared) : J{{"error", J(cleared.error())}};
  }
  if (update_package) result["update"] = run_update(app, runtime, *update_package);
  if (rollback_id) result["rollback"] = run_rollback(app, runtime, *rollback_id);
  if (then_panic) {
    auto h = runtime->spawn("panicker", []() -> rt::Awaitable<void> {
      vorn::panic("boom after start");
      co_return;
    });
    h.join_blocking();
  }

  {
    auto guard = plugins::lock_registry_blocking(*registry);
    result["loaded"] = guard->list_loaded_plugin_ids();
  }
  auto state = plugins::boot_journal::get_safe_mode_state(boot_cli, *app);
  result["safe_mode_state"] = state ? J(*state) : J{{"error", J(state.error())}};
  result["ready"] = ready->get();
  result["worker"] = app->try_state<download_queue::DownloadQueueWorkerTask>() != nullptr;
  result["store_registered"] = app->try_state<plugins::PluginStoreMutex>() != nullptr;
  J events = J::array();
  for (const auto& e : app->emitted()) events.push_back(J{{"event", e.event}, {"payload", e.payload}});
  result["events"] = events;
  {
    std::lock_guard lock(g_log_mutex);
    result["logs"] = g_logs;
  }
  std::cout << "@@result " << result.dump() << std::endl;
  std::fflush(stdout);
  _exit(0);
}
