// The directory swap of an update, beside its figure to beat in the same run:
//   stage_and_swap_install of a 50 MiB package over an installed payload
//      (the payload it sets aside is removed outside the timing, as the
//      update transaction removes it beside its later steps)
//   vs the same copy routine (copy_dir_recursive) plus one rename in the
//      same folder, the least any crash-safe install does
// with the folder flushes and the renames of one swap as counters. The
// package (50 files of 1 MiB and a library) is written once under $TMPDIR.
// Then whole update transactions of a loadable plugin over a headless
// application, for a package of the library alone and for the same 50 MiB
// of files beside it: the time of each phase, taken from the
// "plugin:update_progress" events as they are sent (started → quiesced is
// the unload, → promoted the swap, → activated the registration and load,
// → surfaced the interface's report, → applied the commit row; each
// counter is named by the event that ends its phase).

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vorn/json/codec.hpp>
#include <vorn/log/config.hpp>
#include <vorn/runtime/runtime.hpp>
#include <vorn/shell/headless/headless.hpp>

#include "events/bus.hpp"
#include "plugin_host/context.hpp"
#include "plugin_store/manifest.hpp"
#include "install/packaging.hpp"
#include "plugin_store/plugin_store.hpp"
#include "plugin_host/registry/plugin_registry.hpp"
#include "plugin_host/registry/session_strikes.hpp"
#include "install/update/journal_commands.hpp"
#include "install/update/surface.hpp"
#include "install/update/transaction.hpp"

namespace {

namespace fs = std::filesystem;
namespace pk = vorn::plugins::packaging;

constexpr int kFiles = 50;
constexpr std::size_t kFileBytes = 1 << 20;

std::atomic<long> g_fsyncs{0};
std::atomic<long> g_renames{0};

void count_step(pk::SwapPoint p) {
  using P = pk::SwapPoint;
  if (p == P::staging_lifted || p == P::live_archived || p == P::published || p == P::previous_nested ||
      p == P::older_set_aside)
    g_renames.fetch_add(1);
}

struct Fixture {
  fs::path root;
  pk::ExtractedPackage package;
  std::uint64_t bytes = 0;
  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    root = fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("vorn-update-bench-{}", ::getpid());
    fs::remove_all(root);
    const fs::path dir = root / "package";
    fs::create_directories(dir / "assets");
    const std::string manifest =
        R"({"id":"bench","name":"Bench","version":"1.0.0","platform":"linux-x64","binary":{"name":"plugin.so"}})";
    std::ofstream(dir / "manifest.json") << manifest;
    std::string block(kFileBytes, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(dir / "plugin.so", std::ios::binary) << block;
    for (int i = 0; i < kFiles; ++i) std::ofstream(dir / "assets" / fmt::format("{}.bin", i), std::ios::binary) << block;
    bytes = static_cast<std::uint64_t>(kFiles + 1) * kFileBytes;
    package.manifest = *vorn::json::from_text<vorn::plugins::PluginManifest>(manifest);
    package.extract_dir = dir;
    package.binary_path = dir / "plugin.so";
    fs::create_directories(root / "plugins");
    // Installed once, so every measured swap is an update.
    (void)pk::stage_and_swap_install(package, root / "plugins");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_StageAndSwapInstall(benchmark::State& state) {
  Fixture& fx = fixture();
  pk::set_swap_hook(&count_step);
  long fsyncs = 0, renames = 0, swaps = 0;
  for (auto _ : state) {
    const long f0 = g_fsyncs.load(), r0 = g_renames.load();
    auto d = pk::stage_and_swap_install(fx.package, fx.root / "plugins");
    if (!d) state.SkipWithError(d.error().c_str());
    fsyncs += g_fsyncs.load() - f0;
    renames += g_renames.load() - r0;
    ++swaps;
    state.PauseTiming();
    if (auto removed = pk::remove_dropped_payload(fx.root / "plugins", "bench"); !removed)
      state.SkipWithError(removed.error().c_str());
    state.ResumeTiming();
  }
  pk::set_swap_hook(nullptr);
  state.counters["flushes_per_swap"] = static_cast<double>(fsyncs) / static_cast<double>(swaps);
  state.counters["renames_per_swap"] = static_cast<double>(renames) / static_cast<double>(swaps);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx.bytes));
}
BENCHMARK(BM_StageAndSwapInstall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyAndOneRename(benchmark::State& state) {
  Fixture& fx = fixture();
  const fs::path dir = fx.root / "baseline";
  fs::create_directories(dir);
  static int round = 0;  // across the runs the library makes of this function
  for (auto _ : state) {
    const fs::path fresh = dir / "copy";
    const fs::path live = dir / fmt::format("live-{}", round);
    if (auto copied = pk::copy_dir_recursive(fx.package.extract_dir, fresh); !copied)
      state.SkipWithError(copied.error().c_str());
    fs::rename(fresh, live);
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(dir / fmt::format("live-{}", round - 1), ec);
    ++round;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx.bytes));
}
BENCHMARK(BM_CopyAndOneRename)->Unit(benchmark::kMillisecond)->UseRealTime();

// A headless application with the plugin host's state, answering each
// transaction's surface activation at once, and the times at which the
// progress events of the current run were sent.
struct TransactionRig {
  std::shared_ptr<vorn::rt::Runtime> runtime =
      vorn::rt::Runtime::create(vorn::rt::RuntimeOptions{2, 4, "update-bench"});
  vorn::rt::ScopedGlobalRuntime scope{runtime};
  fs::path base;
  std::shared_ptr<vorn::shell::HeadlessApp> app;
  std::shared_ptr<vorn::plugins::registry::SharedPluginRegistry> registry;
  vorn::plugins::SharedPluginStore store;
  std::mutex marks_mutex;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> marks;

  TransactionRig() {
    vorn::log::Config quiet;
    quiet.global_level = vorn::log::Level::Warn;
    quiet.to_stdout = false;
    vorn::log::configure(quiet);
    base = fixture().root / "app";
    vorn::shell::HeadlessApp::Options options;
    options.data_dir = base;
    auto built = vorn::shell::HeadlessApp::build(vorn::shell::AppBuilder{}, vorn::shell::AppContext{}, options);
    if (!built) throw std::runtime_error(built.error());
    app = std::shared_ptr<vorn::shell::HeadlessApp>(std::move(*built));
    auto strikes = vorn::plugins::registry::SessionStrikes::create();
    registry = vorn::plugins::registry::PluginRegistry::create(strikes);
    app->manage(strikes);
    app->manage(registry);
    app->manage(std::make_shared<vorn::plugins::CapabilityRegistry>());
    app->manage(std::make_shared<vorn::plugins::update::SurfaceActivationBroker>());
    app->manage(std::make_shared<vorn::events::EventBus>(*app));
    auto opened = vorn::plugins::PluginStore::open(base);
    if (!opened) throw std::runtime_error(opened.error());
    store = vorn::plugins::make_shared_store(std::move(*opened));
    app->manage(store);
    vorn::shell::AppHandle* handle = app.get();
    app->listen("plugin:reloaded", [handle](std::string_view text) {
      const auto payload = nlohmann::json::parse(text);
      if (payload["tx_id"].is_null()) return;
      vorn::plugins::SurfaceActivationReport report;
      report.tx_id = payload["tx_id"].get<std::string>();
      report.plugin_id = payload["plugin_id"].get<std::string>();
      report.ok = true;
      (void)vorn::plugins::update::report_surface_activation(*handle, report);
    });
    app->listen("plugin:update_progress", [this](std::string_view text) {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(marks_mutex);
      marks.emplace_back(nlohmann::json::parse(text)["event"].get<std::string>(), now);
    });
  }
};

// Leaked: its runtime's threads and the loaded plugins outlive main.
TransactionRig& rig() {
  static TransactionRig* r = new TransactionRig;
  return *r;
}

// An unpacked package of plugin `id` at `version`: the loadable library,
// and with `assets` the fixture's 50 MiB of files beside it.
std::shared_ptr<const pk::ExtractedPackage> loadable_package(const std::string& id, const std::string& version,
                                                             bool assets) {
  const fs::path dir = fixture().root / fmt::format("{}-{}", id, version);
  fs::create_directories(dir);
  const std::string manifest = fmt::format(R"({{"id":"{}","name":"{}","version":"{}","platform":"linux-x64",)"
                                           R"("binary":{{"name":"plugin.so"}},"plugin_api_version":6}})",
                                           id, id, version);
  std::ofstream(dir / "manifest.json") << manifest;
  fs::copy_file(UPDATE_BENCH_PLUGIN, dir / "plugin.so", fs::copy_options::overwrite_existing);
  if (assets) fs::copy(fixture().package.extract_dir / "assets", dir / "assets",
                        fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  auto package = std::make_shared<pk::ExtractedPackage>();
  package->manifest = *vorn::json::from_text<vorn::plugins::PluginManifest>(manifest);
  package->extract_dir = dir;
  package->binary_path = dir / "plugin.so";
  return package;
}

// Each run updates the plugin installed by the run before (the first one
// installs it, outside the timing).
void BM_UpdateTransactionPhases(benchmark::State& state) {
  TransactionRig& r = rig();
  const bool large = state.range(0) != 0;
  const std::string id = large ? "bench-large" : "bench-small";
  const std::vector<std::shared_ptr<const pk::ExtractedPackage>> packages = {
      loadable_package(id, "1.0.0", large), loadable_package(id, "1.0.1", large)};
  auto once = [&](std::size_t which) {
    auto run = vorn::plugins::update::run_update_transaction(r.base / "plugins", packages[which], r.store, r.registry,
                                                             r.app, vorn::plugins::PluginSource::manual);
    return r.runtime->block_on(std::move(run));
  };
  if (auto first = once(0); !first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  const std::vector<std::string> labels = {"started", "quiesced", "promoted", "activated", "surfaced", "applied"};
  std::map<std::string, double> phase_ms;
  std::size_t round = 1;
  for (auto _ : state) {
    {
      std::lock_guard lock(r.marks_mutex);
      r.marks.clear();
    }
    auto done = once(round++ % 2);
    if (!done) {
      state.SkipWithError(done.error().c_str());
      break;
    }
    std::lock_guard lock(r.marks_mutex);
    if (r.marks.size() != labels.size()) {
      state.SkipWithError("unexpected progress events");
      break;
    }
    for (std::size_t i = 1; i < labels.size(); ++i) {
      if (r.marks[i].first != labels[i]) state.SkipWithError(("unexpected progress event " + r.marks[i].first).c_str());
      phase_ms[labels[i] + "_ms"] +=
          std::chrono::duration<double, std::milli>(r.marks[i].second - r.marks[i - 1].second).count();
    }
  }
  for (const auto& [name, total] : phase_ms)
    state.counters[name] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UpdateTransactionPhases)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

// Counts the flushes the swap asks for; the call itself goes on to the C
// library.
extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  g_fsyncs.fetch_add(1);
  return real(fd);
}

BENCHMARK_MAIN();
