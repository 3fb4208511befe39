// The metadata client, each figure beside its baseline:
// - a guess_content round trip against a loopback stub of the metadata
//   service (p50 and p99 as counters) beside a bare vorn-net POST of the
//   same body to the same stub;
// - decoding a 5 MiB response in MB/s beside nlohmann::json::parse of the
//   same text;
// - a blocking-pool job's latency while ten lookups hang at the stub,
//   beside the same job with nothing hanging (reported, not asserted).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_media_server.hpp"
#include "metadata/graphql.hpp"
#include "metadata/graphql_records.hpp"
#include "vorn/net/http.hpp"
#include "vorn/runtime/runtime.hpp"

namespace {

using vorn::fake_media_server::FakeMediaServer;
using vorn::fake_media_server::Fault;
using Clock = std::chrono::steady_clock;

const char* const kAnswer =
    R"({"data":{"guessContent":{"id":"c1","contentType":"MOVIE","movie":{"id":"m1","title":"Inception",)"
    R"("tmdbId":27205,"voteAverage":8.4,"cast":[{"character":"Cobb","order":0,"person":{"id":"p1","name":"Leo"}}],)"
    R"("crew":[],"externalIds":{"imdbId":"tt1375666"}},"series":null}}})";

FakeMediaServer& stub() {
  static FakeMediaServer* server = [] {
    auto* s = new FakeMediaServer();  // lives to the end of the process
    s->set_fault("/api", Fault::respond(200, kAnswer));
    return s;
  }();
  return *server;
}

// A response of about `bytes` bytes: one movie with a long cast.
std::string large_answer(std::size_t bytes) {
  std::string cast;
  for (int i = 0; cast.size() < bytes; ++i) {
    if (i) cast += ',';
    cast += R"({"character":"Role )" + std::to_string(i) + R"(","order":)" + std::to_string(i) +
            R"(,"person":{"id":"p)" + std::to_string(i) +
            R"(","name":"Person Name","profilePath":"/a/b.jpg","slug":"person-name","tmdbId":1234}})";
  }
  return R"({"data":{"guessContent":{"id":"c1","contentType":"MOVIE","movie":{"id":"m1","title":"T","tmdbId":1,"cast":[)" +
         cast + "]}}}}";
}

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_GuessContent(benchmark::State& state) {
  auto client = std::make_shared<vorn::graphql::PluginGraphQLClient>(stub().base_url() + "/api");
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = client->guess_content_blocking("Inception");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_GuessContent)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareNetPost(benchmark::State& state) {
  auto client = vorn::net::HttpClient::create({});
  vorn::net::Request request;
  request.method = "POST";
  request.url = stub().base_url() + "/api";
  request.body = vorn::graphql::guess_content_body("Inception");
  request.content_type = "application/json";
  request.headers.push_back({"Accept", "application/json"});
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = client.send(request);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!r) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(r);
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_BareNetPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

const std::string& five_mib() {
  static const std::string text = large_answer(5u << 20);
  return text;
}

void BM_DecodeResponse(benchmark::State& state) {
  const std::string& text = five_mib();
  for (auto _ : state) {
    auto r = vorn::graphql::decode_graphql_response(text);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeResponse)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = five_mib();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

// Arg 0: nothing hanging; arg 10: ten lookups hang at a second stub.
void BM_BlockingJobLatency(benchmark::State& state) {
  auto runtime = vorn::rt::Runtime::create({.worker_threads = 2, .thread_name = "bench-rt"});
  vorn::rt::ScopedGlobalRuntime scope(runtime);
  FakeMediaServer hanging;
  hanging.set_fault("/api", Fault::hang());
  vorn::graphql::HttpAgentSettings settings;
  settings.overall_timeout = std::chrono::minutes(1);
  auto client = std::make_shared<vorn::graphql::PluginGraphQLClient>(hanging.base_url() + "/api", settings);
  using Lookup = vorn::plugin_api::AsyncResult<vorn::plugin_api::GuessContentResponse, vorn::plugin_api::PluginHostError>;
  std::vector<Lookup> lookups;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    lookups.push_back(client->guess_content("hang " + std::to_string(i)));
    lookups.back().then([](auto) {});
  }
  if (!lookups.empty()) {
    // libsoup keeps two connections per host: the first lookups reach the
    // stub, the rest wait for a connection, each holding its pool thread.
    const bool in = hanging.wait_for_request("POST", "/api", std::chrono::seconds(20));
    if (!in) state.SkipWithError("the hanging lookups did not reach the stub");
    for (int i = 0; i < 200 && runtime->blocking_thread_count() < lookups.size(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state.counters["pool_threads"] = static_cast<double>(runtime->blocking_thread_count());
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    const int v = runtime->block_on(runtime->spawn_blocking([] { return 1; }));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    benchmark::DoNotOptimize(v);
  }
  report_percentiles(state, micros);
  lookups.clear();  // cancels the hanging requests
  hanging.stop();
  runtime->shutdown();
}
BENCHMARK(BM_BlockingJobLatency)->Arg(0)->Arg(10)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
