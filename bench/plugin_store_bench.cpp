// Plugin store file: save (backup copy, temporary file, three flushes,
// rename) and load, for 1, 50 and 500 plugins.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "plugin_store/plugin_store.hpp"

namespace fs = std::filesystem;
using namespace vorn::plugins;

namespace {

// Scratch directory owned by one benchmark run. Declare it before any store that uses it, so that
// it is destroyed last.
struct Dir {
  fs::path path;
  Dir() {
    std::string templ = (fs::temp_directory_path() / "vorn-store-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and templ
    // then holds the real name.
    if (::mkdtemp(templ.data())) path = templ;
  }
  ~Dir() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The entries exist only in memory until the caller saves the store.
PluginStore filled(const fs::path& data_dir, int plugins) {
  auto store = PluginStore::open(data_dir);
  if (!store) std::abort();
  for (int i = 0; i < plugins; ++i) {
    ManagedPlugin p;
    p.id = "plugin-" + std::to_string(i);
    p.name = "Plugin " + std::to_string(i);
    p.version = "1.2." + std::to_string(i);
    p.platform = "linux";
    p.arch = "x64";
    p.install_date = "2024-05-01T10:00:00.120+00:00";
    p.paths.active = store->plugins_dir() / p.id;
    // The same instant as install_date: 1714557600 s is 2024-05-01 10:00:00 UTC, and 120'000'000
    // ns is the .120.
    p.health.last_success_at = vorn::json::UtcTime{1714557600, 120'000'000};
    p.dependencies = {"vorn-server"};
    p.granted_permissions = {"network", "downloads"};
    p.plugin_api_version = 6;
    // std::move is only a cast, so p.id is still intact when it is read as the key; the fields
    // move in the assignment after that.
    store->data.plugins[p.id] = std::move(p);
  }
  return std::move(*store);
}

void BM_SaveWithFsync(benchmark::State& state) {
  Dir dir;
  PluginStore store = filled(dir.path, static_cast<int>(state.range(0)));
  if (!store.save()) state.SkipWithError("save failed");  // so each timed save has a live file to back up
  for (auto _ : state) {
    if (!store.save()) state.SkipWithError("save failed");
  }
  // Read once after the loop, so it adds nothing to the timing.
  state.counters["bytes"] = static_cast<double>(fs::file_size(store.registry_path()));
}

void BM_Load(benchmark::State& state) {
  Dir dir;
  // The filled store is a temporary, gone after this statement; the loop has only the saved file
  // to read.
  if (!filled(dir.path, static_cast<int>(state.range(0))).save()) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto s = PluginStore::open(dir.path);
    benchmark::DoNotOptimize(s);
  }
}

}  // namespace

// Each Arg is the plugin count, read back as state.range(0).
BENCHMARK(BM_SaveWithFsync)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Load)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
