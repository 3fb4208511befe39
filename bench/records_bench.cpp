// The media list path (read a server's body into records, write them back
// as the interface receives them) and the event reader, each beside a bare
// nlohmann parse of the same text as baseline. Throughput in MB of body.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include <vorn/client/records.hpp>
#include <vorn/client/server_event.hpp>
#include <vorn/json/parse.hpp>

#include "media_list_body.hpp"
#include "peak_memory.hpp"

namespace {

const std::string& body(std::size_t items) {
  static const std::string small = vorn::test_support::media_list_body(10'000);
  static const std::string large = vorn::test_support::media_list_body(50'000);
  return items == 10'000 ? small : large;
}

void per_body(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["items"] = static_cast<double>(state.range(0));
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_MediaListBareParse(benchmark::State& state) {
  const auto& text = body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  per_body(state, text.size());
}

void BM_MediaListRead(benchmark::State& state) {
  const auto& text = body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto list = vorn::client::read_media_list(text);
    if (!list) std::abort();
    benchmark::DoNotOptimize(list);
  }
  per_body(state, text.size());
}

void BM_MediaListWrite(benchmark::State& state) {
  const auto& text = body(static_cast<std::size_t>(state.range(0)));
  const auto list = vorn::client::read_media_list(text).value();
  for (auto _ : state) benchmark::DoNotOptimize(vorn::client::to_json(list).dump());
  per_body(state, text.size());
}

// What list_media does with a body: read it, then write the reply text.
void BM_MediaListReadWrite(benchmark::State& state) {
  const auto& text = body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto list = vorn::client::read_media_list(text);
    if (!list) std::abort();
    benchmark::DoNotOptimize(vorn::client::to_json(*list).dump());
  }
  per_body(state, text.size());
}

BENCHMARK(BM_MediaListBareParse)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MediaListRead)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MediaListWrite)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MediaListReadWrite)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// Peak memory of reading a 64 MB answer (46,000 items), beside the body:
// the process's peak resident size is reset, then read after one reading.
// Baseline: the strict reader's whole tree of the same text, which the list
// reading built before converting one element. Growth in MB and as a
// multiple of the body.
template <class F>
void peak_growth(benchmark::State& state, F read) {
  static const std::string text = vorn::test_support::media_list_body(46'000);
  double growth_mb = 0;
  for (auto _ : state) growth_mb = vorn::test_support::peak_growth_mb([&] { read(text); });
  state.counters["body_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_growth_MB"] = growth_mb;
  state.counters["x_body"] = growth_mb * 1024 * 1024 / static_cast<double>(text.size());
}

void BM_MediaList64MBPeak_WholeTree(benchmark::State& state) {
  peak_growth(state, [](const std::string& text) {
    auto tree = vorn::json::parse(text);
    if (!tree) std::abort();
    benchmark::DoNotOptimize(tree);
  });
}

void BM_MediaList64MBPeak_Read(benchmark::State& state) {
  peak_growth(state, [](const std::string& text) {
    auto list = vorn::client::read_media_list(text);
    if (!list) std::abort();
    benchmark::DoNotOptimize(list);
  });
}

// list_media's whole work: the records and the reply text for the page.
void BM_MediaList64MBPeak_ReadAndReply(benchmark::State& state) {
  peak_growth(state, [](const std::string& text) {
    auto list = vorn::client::read_media_list(text);
    if (!list) std::abort();
    benchmark::DoNotOptimize(vorn::client::to_json(*list).dump());
  });
}

BENCHMARK(BM_MediaList64MBPeak_WholeTree)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MediaList64MBPeak_Read)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MediaList64MBPeak_ReadAndReply)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MediaList64MBPeak_WholeTree)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MediaList64MBPeak_Read)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr const char* kEvent =
    R"({"libraryId":"lib-3","filesScanned":1200,"totalFiles":4000,"currentFile":"/srv/media/voyage.12.mkv","type":"scanProgress"})";

void BM_EventBareParse(benchmark::State& state) {
  const std::string text = kEvent;
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetItemsProcessed(state.iterations());
}

void BM_EventReadWrite(benchmark::State& state) {
  const std::string text = kEvent;
  for (auto _ : state) {
    auto event = vorn::client::deserialize_server_event(text);
    if (!event) std::abort();
    benchmark::DoNotOptimize(vorn::client::serialize_session_event({"server-1", *event}));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_EventBareParse);
BENCHMARK(BM_EventReadWrite);

}  // namespace

BENCHMARK_MAIN();
