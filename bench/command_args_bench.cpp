// A package file as the page hands it to save_temp_plugin_file: its bytes as
// an array of numbers in the IPC message. All of this runs on the GTK thread
// for the page's calls, which answers nothing else meanwhile: reading the
// message, then taking the "fileData" argument, by the command's reader and,
// as baseline, by the strict JSON reader the other arguments go through.
// Time per package of 3 MiB (the size of the program tests' test plugin).

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "vorn/json/codec.hpp"
#include "vorn/shell/core/ipc_message.hpp"

namespace {

constexpr std::size_t kPackageBytes = std::size_t{3} << 20;

// The message text the page's bridge sends for the package.
const std::string& package_message() {
  static const std::string text = [] {
    std::vector<std::uint8_t> bytes(kPackageBytes);
    std::uint32_t x = 12345;
    for (auto& b : bytes) {
      x = x * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    nlohmann::json message = {{"kind", "invoke"},
                              {"cmd", "save_temp_plugin_file"},
                              {"url", "vorn://localhost/"},
                              {"token", "t"},
                              {"args", {{"fileName", "package.vpz"}, {"fileData", bytes}}}};
    return message.dump();
  }();
  return text;
}

vorn::shell::Invoke package_call() {
  auto read = vorn::shell::read_ipc_message(package_message());
  vorn::shell::Invoke call;
  call.command = read->cmd;
  call.body = std::move(read->body);
  return call;
}

void BM_PackageMessageRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vorn::shell::read_ipc_message(package_message()));
  state.counters["message_MB"] = static_cast<double>(package_message().size()) / 1e6;
}

void BM_PackageBytesStrictReader(benchmark::State& state) {
  const auto call = package_call();
  const nlohmann::json& data = call.json_args()->at("fileData");
  for (auto _ : state) {
    auto bytes = vorn::json::from_value<std::vector<std::uint8_t>>(data);
    if (!bytes || bytes->size() != kPackageBytes) state.SkipWithError("the bytes were not read");
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_PackageBytesCommandArgument(benchmark::State& state) {
  auto call = package_call();
  const vorn::commands::Call c{nullptr, call, "save_temp_plugin_file"};
  const vorn::commands::Arg<std::vector<std::uint8_t>> arg{"fileData"};
  for (auto _ : state) {
    auto bytes = arg.take(c);
    if (!bytes || bytes->size() != kPackageBytes) state.SkipWithError("the bytes were not read");
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK(BM_PackageMessageRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageBytesStrictReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageBytesCommandArgument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
