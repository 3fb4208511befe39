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
// Needs the tests' build of the boot test plugin and boot_child (found next
// to this program's build tree, or through $VORN_BOOT_PLUGIN and
// $VORN_BOOT_CHILD).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
