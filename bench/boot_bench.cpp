// The plugin-system start with 0, 10, 25, 50 and 100 installed plugins (one test
// library copied into a directory per plugin id):
//   BM_PluginSystemStart  initialize_plugin_system + the reporting step, in
//                         process, up to "plugin-system-ready", for the
//                         first or the second start over one directory, with
//                         the journal steps unflushed (rule "journal") or
//                         every save flushed (rule "full", as before);
//                         counters "saves" and "flushed" (saves with fsync)
//                         per boot.
//   BM_ProcessToReady     a whole boot_child process, from spawn until it
//                         exits after "plugin-system-ready".
//   BM_ProgramToReady     the real program's second start over one home, from
//                         spawn until it logs that its plugin system is ready;
//                         counter "plugin_system_ms": from its "Initializing
//                         plugin system" line to that one, as read from its
//                         output. Needs a display and a session bus (run it
//                         under xvfb-run and dbus-run-session); the program
//                         runs with VORN_LAN_DISCOVERY=off and its own HOME.
// Needs the tests' build of the boot test plugin and boot_child (found next
// to this program's build tree, or through $VORN_BOOT_PLUGIN and
// $VORN_BOOT_CHILD), and the program ($VORN_PROGRAM).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <vorn/log/config.hpp>
#include <vorn/runtime/runtime.hpp>
#include <vorn/shell/headless/headless.hpp>

#include "app/config.hpp"
#include "downloads/queue/download_queue.hpp"
#include "downloads/download_registry.hpp"
#include "downloads/downloads_db.hpp"
#include "events/bus.hpp"
#include "metadata/graphql.hpp"
#include "plugin_host/boot.hpp"
#include "plugin_host/boot_cli.hpp"
#include "plugin_store/plugin_store.hpp"
#include "plugin_host/registry/plugin_registry.hpp"
#include "plugin_host/registry/session_strikes.hpp"

namespace fs = std::filesystem;
using namespace vorn;

extern char** environ;

namespace {

fs::path built_file(const char* env_name, const fs::path& relative) {
  if (const char* v = std::getenv(env_name); v && *v) return v;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / relative;
}

std::atomic<int> g_saves{0};
std::atomic<int> g_flushed{0};
void count_save(plugins::SavePoint p) {
  if (p == plugins::SavePoint::after_rename) ++g_saves;
  if (p == plugins::SavePoint::after_fsync) ++g_flushed;
}

struct DataDir {
  fs::path path;
  DataDir(int plugins, const fs::path& library) {
    std::random_device rd;
    path = fs::temp_directory_path() / ("vorn-boot-bench-" + std::to_string(rd()));
    for (int i = 0; i < plugins; ++i) {
      const fs::path dir = path / "plugins" / ("bench-plugin-" + std::to_string(i));
      fs::create_directories(dir);
      fs::copy_file(library, dir / "plugin.so");
    }
    fs::create_directories(path);
  }
  ~DataDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

/// A headless application with the state the setup hook registers.
struct BootApp {
  std::shared_ptr<shell::HeadlessApp> app;
  plugins::boot::PluginSystemStart start;

  explicit BootApp(const fs::path& data_dir) {
    shell::HeadlessApp::Options options;
    options.data_dir = data_dir;
    auto built = shell::HeadlessApp::build(shell::AppBuilder{}, shell::AppContext{}, options);
    if (!built) throw std::runtime_error(built.error());
    app = std::shared_ptr<shell::HeadlessApp>(std::move(*built));
    auto config = std::make_shared<config::AppConfig>();
    app->manage(config);
    app->manage(graphql::PluginGraphQLClient::create(*config));
    auto db = downloads::open_downloads_db(data_dir / "downloads.db");
    if (!db) throw std::runtime_error(db.error());
    auto registry = downloads::DownloadRegistry::open(*db);
    auto queue = download_queue::DownloadQueue::open(*db);
    if (!registry || !queue) throw std::runtime_error("downloads.db");
    auto bus = std::make_shared<events::EventBus>(*app);
    auto strikes = plugins::registry::SessionStrikes::create();
    auto plugin_registry = plugins::registry::PluginRegistry::create(strikes);
    auto ready = std::make_shared<plugins::boot::PluginSystemReady>();
    app->manage(*registry);
    app->manage(bus);
    app->manage(*queue);
    app->manage(strikes);
    app->manage(plugin_registry);
    app->manage(std::make_shared<plugins::boot_cli::BootCliOptions>());
    app->manage(ready);
    start = plugins::boot::PluginSystemStart{*registry, bus, plugin_registry, ready, *queue};
  }
};

void quiet_logs() {
  log::Config config;
  config.global_level = log::Level::Warn;
  config.to_stdout = false;
  log::configure(config);
}

void BM_PluginSystemStart(benchmark::State& state) {
  quiet_logs();
  const fs::path library = built_file("VORN_BOOT_PLUGIN", "tests/boot/boot_plugin/plugin.so");
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{2, 4, "bench-rt"});
  rt::ScopedGlobalRuntime scope(runtime);
  plugins::set_save_hook(&count_save);
  const int plugins_installed = static_cast<int>(state.range(0));
  const bool second_start = state.range(1) == 2;
  plugins::set_full_flushes_only(state.range(2) == 0);
  // The start is a coroutine; the benchmark thread (not one of the runtime's
  // workers) waits for it.
  auto one_start = [&runtime](BootApp& boot) {
    auto outcome = runtime->block_on(plugins::boot::initialize_plugin_system(*boot.app, boot.start));
    plugins::boot::report_plugin_system_start(*boot.app, outcome, boot.start);
    return outcome && boot.start.ready->get();
  };
  long saves = 0, flushed = 0, boots = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      DataDir dir(plugins_installed, library);
      if (second_start) {
        auto first = std::make_unique<BootApp>(dir.path);
        if (!one_start(*first)) state.SkipWithError("first start failed");
      }
      auto boot = std::make_unique<BootApp>(dir.path);
      g_saves = 0;
      g_flushed = 0;
      state.ResumeTiming();
      const bool ok = one_start(*boot);
      state.PauseTiming();
      boot.reset();
      if (!ok) state.SkipWithError("start failed");
      saves += g_saves.load();
      flushed += g_flushed.load();
      ++boots;
    }
    state.ResumeTiming();
  }
  plugins::set_save_hook(nullptr);
  plugins::set_full_flushes_only(false);
  state.counters["saves"] = benchmark::Counter(boots ? double(saves) / double(boots) : 0.0);
  state.counters["flushed"] = benchmark::Counter(boots ? double(flushed) / double(boots) : 0.0);
}
BENCHMARK(BM_PluginSystemStart)
    ->ArgNames({"plugins", "start", "journal_rule"})
    ->ArgsProduct({{0, 10, 25, 50, 100}, {1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ProcessToReady(benchmark::State& state) {
  const fs::path library = built_file("VORN_BOOT_PLUGIN", "tests/boot/boot_plugin/plugin.so");
  const std::string child = built_file("VORN_BOOT_CHILD", "tests/boot/boot_child").string();
  const int plugins_installed = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    DataDir dir(plugins_installed, library);
    std::string data = dir.path.string();
    char* argv[] = {const_cast<char*>(child.c_str()), data.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    state.ResumeTiming();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int status = 0;
    waitpid(pid, &status, 0);
    state.PauseTiming();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("boot_child failed");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProcessToReady)->Arg(0)->Arg(10)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The real program, started with its own HOME and XDG folders under `home`
// and its output on a pipe, until a line holding kReadyLine arrives (or it
// ends, or two minutes pass); then killed.
constexpr std::string_view kInitLine = "Initializing plugin system";
constexpr std::string_view kReadyLine = "Plugin system ready, notifying frontend";

struct ProgramStart {
  bool ready = false;
  double to_ready_s = 0;        // spawn to the ready line
  double plugin_system_s = 0;   // the initializing line to the ready line
};

ProgramStart start_program_until_ready(const std::string& program, const fs::path& home) {
  using Clock = std::chrono::steady_clock;
  const std::vector<std::pair<std::string, fs::path>> own = {
      {"HOME", home},           {"XDG_DATA_HOME", home / "data"},   {"XDG_CONFIG_HOME", home / "config"},
      {"XDG_CACHE_HOME", home / "cache"}, {"XDG_STATE_HOME", home / "state"}, {"XDG_RUNTIME_DIR", home / "runtime"}};
  fs::create_directories(home / "runtime");
  fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    bool replaced = kv.starts_with("VORN_LAN_DISCOVERY=");
    for (const auto& [name, _] : own) replaced = replaced || kv.starts_with(name + "=");
    if (!replaced) env.push_back(kv);
  }
  for (const auto& [name, dir] : own) env.push_back(name + "=" + dir.string());
  env.push_back("VORN_LAN_DISCOVERY=off");  // nothing sent to the network
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  const auto spawned_at = Clock::now();
  pid_t pid = 0;
  const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ProgramStart result;
  std::string text;
  std::optional<Clock::time_point> init_at;
  const auto give_up = spawned_at + std::chrono::minutes(2);
  while (started && Clock::now() < give_up) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;  // the program ended
    const auto now = Clock::now();
    text.append(buf, static_cast<std::size_t>(n));
    if (!init_at && text.find(kInitLine) != std::string::npos) init_at = now;
    if (text.find(kReadyLine) != std::string::npos) {
      result.ready = true;
      result.to_ready_s = std::chrono::duration<double>(now - spawned_at).count();
      result.plugin_system_s = init_at ? std::chrono::duration<double>(now - *init_at).count() : 0;
      break;
    }
  }
  if (started) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(out[0]);
  return result;
}

void BM_ProgramToReady(benchmark::State& state) {
  const fs::path library = built_file("VORN_BOOT_PLUGIN", "tests/boot/boot_plugin/plugin.so");
  const std::string program = built_file("VORN_PROGRAM", "bin/vorn").string();
  const int plugins_installed = static_cast<int>(state.range(0));
  double plugin_system_s = 0;
  long starts = 0;
  for (auto _ : state) {
    std::random_device rd;
    const fs::path home = fs::temp_directory_path() / ("vorn-boot-bench-home-" + std::to_string(rd()));
    for (int i = 0; i < plugins_installed; ++i) {
      const fs::path dir = home / "data" / "vorn.app" / "plugins" / ("bench-plugin-" + std::to_string(i));
      fs::create_directories(dir);
      fs::copy_file(library, dir / "plugin.so");
    }
    // The first start makes the store; the second is measured.
    if (!start_program_until_ready(program, home).ready) state.SkipWithError("first start not ready");
    const ProgramStart measured = start_program_until_ready(program, home);
    std::error_code ec;
    fs::remove_all(home, ec);
    if (!measured.ready) {
      state.SkipWithError("start not ready");
      break;
    }
    state.SetIterationTime(measured.to_ready_s);
    plugin_system_s += measured.plugin_system_s;
    ++starts;
  }
  state.counters["plugin_system_ms"] = benchmark::Counter(starts ? 1000.0 * plugin_system_s / double(starts) : 0.0);
}
// One start per run: rounds come from --benchmark_repetitions, interleaved
// over the plugin counts with --benchmark_enable_random_interleaving.
BENCHMARK(BM_ProgramToReady)
    ->Arg(0)->Arg(10)->Arg(25)->Arg(50)->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
