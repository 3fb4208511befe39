// The client's media list and event paths against the fake media server on
// loopback, each beside a baseline in the same run:
// - list_media of 10,000 and 50,000 items (request, body, records, the
//   interface's JSON) against curl fetching the same body and a bare
//   nlohmann parse of it; throughput in MB of body;
// - server events forwarded per second: the fake server's sends read by the
//   session's listener and received from its broadcast channel.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fake_media_server.hpp"
#include "media_list_body.hpp"
#include "vorn/client/connect.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn_client/client_state.hpp"
#include "vorn_client/command_bodies.hpp"

namespace {

namespace fms = vorn::fake_media_server;
using vorn::client::VornClient;

struct Fixture {
  Fixture() {
    server = std::make_unique<fms::FakeMediaServer>(fms::Options{});
    small = vorn::test_support::media_list_body(10'000);
    large = vorn::test_support::media_list_body(50'000);
    client.set_runtime(runtime);
    auto op = vorn::client::connect_to_server(client, server->address(), server->port(), {});
    auto connected = runtime->block_on(std::move(op));
    if (!connected) std::abort();
    state = std::make_shared<vorn::vorn_client_commands::VornClientState>(client);
  }
  const std::string& body(std::int64_t items) {
    const std::string& b = items == 10'000 ? small : large;
    server->set_fault("/api/media", fms::Fault::respond(200, b, {{"Content-Type", "application/json"}}));
    return b;
  }
  std::shared_ptr<vorn::rt::Runtime> runtime = vorn::rt::Runtime::create({.worker_threads = 2});
  std::unique_ptr<fms::FakeMediaServer> server;
  VornClient client = VornClient::create();
  std::shared_ptr<vorn::vorn_client_commands::VornClientState> state;
  std::string small, large;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // lives to the end of the process
  return *f;
}

void per_body(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["items"] = static_cast<double>(state.range(0));
}

void BM_ListMediaClient(benchmark::State& state) {
  auto& f = fixture();
  const auto& body = f.body(state.range(0));
  for (auto _ : state) {
    auto op = vorn::vorn_client_commands::list_media(std::nullopt, f.state);
    auto reply = f.runtime->block_on(std::move(op));
    if (!reply || reply->size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("list_media failed");
    benchmark::DoNotOptimize(reply);
  }
  per_body(state, body.size());
}

void BM_ListMediaCurlBaseline(benchmark::State& state) {
  auto& f = fixture();
  const auto& body = f.body(state.range(0));
  const std::string command = "curl -s -o /dev/null --http1.1 " + f.server->base_url() + "/api/media";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  per_body(state, body.size());
}

void BM_ListMediaBareParseBaseline(benchmark::State& state) {
  const auto& body = fixture().body(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
  per_body(state, body.size());
}

// Events per second from the server's send to a subscriber of the session.
void BM_EventsForwarded(benchmark::State& state) {
  auto& f = fixture();
  auto connection = f.client.current_connection();
  if (!connection) std::abort();
  const std::string event = R"({"type":"scanProgress","libraryId":"lib-1","filesScanned":10,"totalFiles":40})";
  std::int64_t received = 0;
  for (auto _ : state) {
    auto events = connection->manager().subscribe_events();
    constexpr int kBatch = 1000;
    for (int i = 0; i < kBatch; ++i) f.server->send_event(event);
    for (int got = 0; got < kBatch;) {
      auto item = events.blocking_recv();
      if (item) {
        ++got;
      } else if (item.error().kind == vorn::rt::BroadcastRecvError::Kind::Lagged) {
        got += static_cast<int>(item.error().lost);  // counted as sent; the channel held 128
      } else {
        state.SkipWithError("event stream closed");
        break;
      }
    }
    received += kBatch;
  }
  state.SetItemsProcessed(received);
}

}  // namespace

BENCHMARK(BM_ListMediaClient)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListMediaCurlBaseline)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListMediaBareParseBaseline)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EventsForwarded)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
