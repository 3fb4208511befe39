// The directory swap of an update, beside its figure to beat in the same run:
//   stage_and_swap_install of a 50 MiB package over an installed payload
//   vs the same copy routine (copy_dir_recursive) plus one rename in the
//      same folder, the least any crash-safe install does
// with the folder flushes and the renames of one swap as counters. The
// package (50 files of 1 MiB and a library) is written once under $TMPDIR.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <vorn/json/codec.hpp>

#include "plugins/manifest.hpp"
#include "plugins/packaging.hpp"

namespace {

namespace fs = std::filesystem;
namespace pk = vorn::plugins::packaging;

constexpr int kFiles = 50;
constexpr std::size_t kFileBytes = 1 << 20;

std::atomic<long> g_fsyncs{0};
std::atomic<long> g_renames{0};

void count_step(pk::SwapPoint p) {
  using P = pk::SwapPoint;
  if (p == P::staging_lifted || p == P::live_archived || p == P::published || p == P::previous_nested)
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
