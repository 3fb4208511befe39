// The client's media list and event paths against the fake media server on
// loopback, each beside a baseline in the same run:
// - list_media of 10,000 and 50,000 items (request, body, records, the
//   interface's JSON) against curl fetching the same body and a bare
//   nlohmann parse of it; throughput in MB of body;
// - the peak memory of the whole list_media command for a 64 MB answer,
//   beside the body and beside the fake server's own share;
// - server events forwarded per second: the fake server's sends, one at a
//   time or as one burst, read by the session's listener and received from
//   its broadcast channel.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fake_media_server.hpp"
#include "commands/dispatcher.hpp"
#include "media_list_body.hpp"
#include "peak_memory.hpp"
#include "vorn/client/connect.hpp"
#include "vorn/client/records.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/shell/core/ipc.hpp"
#include "media_client/client_state.hpp"
#include "media_client/command_bodies.hpp"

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
    if (!reply) state.SkipWithError("list_media failed");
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

// Reads `path` of the fake server over a bare socket into a small buffer: what
// serving the answer costs this process (the server copies the body for each
// answer) without the client's share.
std::size_t bare_fetch(const Fixture& f, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(f.server->port());
  ::inet_pton(AF_INET, f.server->address().c_str(), &to.sin_addr);
  std::size_t received = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    const std::string head = "GET " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    if (::send(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size())) {
      char buf[64 * 1024];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) received += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return received;
}

// Peak memory of list_media for a 64 MB answer (46,000 items) as the page's
// call meets it: the request, the body, the records, the command's answer
// and the reply text the window hands to the page (shell::reply_text). One
// round per process gives the cleanest figure (--benchmark_filter). Growth
// in MB and as a multiple of the body; the baseline row is the fake server's
// own share, to be taken off.
const std::string& body_64mb(Fixture& f) {
  static const std::string body = vorn::test_support::media_list_body(46'000);
  f.server->set_fault("/api/media", fms::Fault::respond(200, body, {{"Content-Type", "application/json"}}));
  return body;
}

// One measured round of `run` for the 64 MB answer; `run` returns the bytes
// it ended with (the reply text, or what the bare socket read).
template <class Run>
void peak_row(benchmark::State& state, Run run) {
  auto& f = fixture();
  const auto& body = body_64mb(f);
  double growth_mb = 0;
  std::size_t out_bytes = 0;
  for (auto _ : state) growth_mb = vorn::test_support::peak_growth_mb([&] { out_bytes = run(f); });
  if (out_bytes < body.size() / 2) state.SkipWithError("the round failed");  // a refusal, not the list
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["out_MB"] = static_cast<double>(out_bytes) / 1e6;
  state.counters["peak_growth_MB"] = growth_mb;
  state.counters["x_body"] = growth_mb * 1024 * 1024 / static_cast<double>(body.size());
}

void BM_ListMedia64MBPeak_Command(benchmark::State& state) {
  peak_row(state, [](Fixture& f) {
    std::string text;
    vorn::shell::Responder responder([&text](vorn::shell::Reply r) { text = vorn::shell::reply_text(std::move(r)); });
    auto op = vorn::vorn_client_commands::list_media(std::nullopt, f.state);
    vorn::commands::detail::answer(responder, f.runtime->block_on(std::move(op)));
    return text.size();
  });
}

// The former way, rebuilt here as the baseline: the same request, the body
// read into a list of records, the list written as one tree, and the reply
// object made around a copy of that tree and written out.
void BM_ListMedia64MBPeak_TreeReplyBaseline(benchmark::State& state) {
  peak_row(state, [](Fixture& f) -> std::size_t {
    nlohmann::ordered_json tree;
    {  // the body and the records went with the command's frame
      auto connection = f.client.current_connection();
      if (!connection) return 0;
      const auto& manager = connection->manager();
      vorn::net::Request request = manager.authorized_get(manager.base_url() + "/api/media");
      request.body_cap = vorn::client::kListBodyCap;
      auto op = manager.http_client().send_async(f.runtime, std::move(request));
      auto response = f.runtime->block_on(std::move(op));
      if (!response) return 0;
      auto list = vorn::client::read_media_list(response->body);
      if (!list) return 0;
      tree = vorn::client::to_json(*list);
    }
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["ok"] = true;
    reply["value"] = tree;
    return vorn::shell::page_json_text(reply).size();
  });
}

void BM_ListMedia64MBPeak_ServerShareBaseline(benchmark::State& state) {
  peak_row(state, [](Fixture& f) { return bare_fetch(f, "/api/media"); });
}

double process_cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Events per second from the server's send to a subscriber of the session:
// /0 sends them one at a time, /1 as one burst (as a server reports a scan),
// so that the listener finds them waiting. cpu_us_per_event: the processor
// time of the whole process (client and fake server) per event.
void BM_EventsForwarded(benchmark::State& state) {
  auto& f = fixture();
  auto connection = f.client.current_connection();
  if (!connection) std::abort();
  const bool burst = state.range(0) != 0;
  const std::string event = R"({"type":"scanProgress","libraryId":"lib-1","filesScanned":10,"totalFiles":40})";
  constexpr int kBatch = 1000;
  const std::vector<std::string> batch(kBatch, event);
  std::int64_t received = 0;
  const double cpu_before = process_cpu_us();
  for (auto _ : state) {
    auto events = connection->manager().subscribe_events();
    if (burst) {
      f.server->send_events(batch);
    } else {
      for (int i = 0; i < kBatch; ++i) f.server->send_event(event);
    }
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
  if (received > 0) state.counters["cpu_us_per_event"] = (process_cpu_us() - cpu_before) / static_cast<double>(received);
}

}  // namespace

BENCHMARK(BM_ListMediaClient)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListMediaCurlBaseline)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListMediaBareParseBaseline)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListMedia64MBPeak_Command)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListMedia64MBPeak_TreeReplyBaseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListMedia64MBPeak_ServerShareBaseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EventsForwarded)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
