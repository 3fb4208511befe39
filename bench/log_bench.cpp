// Log lines per second through the facade into the file sink.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "vorn/log/config.hpp"
#include "vorn/log/log.hpp"

namespace {

// Points the logging facade at a per-process temporary folder with stdout off, times info lines,
// then goes back to a default configuration and deletes the folder; a second benchmark times debug
// calls without configuring anything.
void BM_LogLineToFile(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("vorn-log-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  vorn::log::Config c;
  c.to_stdout = false;
  c.log_dir = dir;
  vorn::log::configure(c);
  vorn::log::Logger log("Vorn::bench");
  std::int64_t i = 0;
  for (auto _ : state) log.info("📦 benchmark line {} with a typical amount of text in it", i++);
  state.SetItemsProcessed(state.iterations());
  // Replaced before the folder is removed, so the facade is not left configured for a deleted
  // path.
  vorn::log::configure({});
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogLineToFile);

void BM_DroppedDebugLine(benchmark::State& state) {
  vorn::log::Logger log("Vorn::bench");
  for (auto _ : state) log.debug("dropped {}", 1);
}
BENCHMARK(BM_DroppedDebugLine);

}  // namespace

BENCHMARK_MAIN();
