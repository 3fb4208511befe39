// "plugin:http|fetch" as the page makes it against the same GET sent
// directly through vorn::net, from a loopback server, for bodies of 1 KiB
// and 1 MiB (one run each: --benchmark_repetitions is not needed).
//
//   PluginFetch/N : fetch, fetch_send, then fetch_read_body until null,
//                   through the headless shell's router, the scope check
//                   and the Base64 body, as calls from the page "main"
//   DirectGet/N   : HttpClient::send of the same URL (blocking)
#include <benchmark/benchmark.h>
#include <libsoup/soup.h>

#include <string>

#include "net_test_servers.hpp"
#include "vorn/net/http.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/shell/headless/headless.hpp"
#include "vorn/shell/plugins/http_plugin.hpp"

namespace {

namespace shell = vorn::shell;
using Json = nlohmann::json;

struct HttpBenchServer {
  std::string kib = std::string(1024, 'k');
  std::string mib = std::string(std::size_t{1} << 20, 'm');
  vorn::net_test::SoupTestServer server;
  HttpBenchServer() {
    auto answer = [](const std::string& body) {
      return [&body](SoupServerMessage* msg) {
        soup_server_message_set_status(msg, 200, nullptr);
        soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_STATIC, body.data(),
                                         body.size());
      };
    };
    server.handle("/1024", answer(kib));
    server.handle("/1048576", answer(mib));
    server.start();
  }
  [[nodiscard]] std::string url(std::int64_t size) const { return server.url("http", "/" + std::to_string(size)); }
};

HttpBenchServer& bench_server() {
  static auto* s = new HttpBenchServer;
  return *s;
}

std::shared_ptr<vorn::rt::Runtime> bench_runtime() {
  static auto* rt = new std::shared_ptr<vorn::rt::Runtime>(vorn::rt::Runtime::create({.worker_threads = 2}));
  return *rt;
}

// A headless application with the http plugin, granting the server's URLs.
std::unique_ptr<shell::HeadlessApp> fetch_app(const std::string& base) {
  shell::AppBuilder b;
  b.plugin(shell::http_plugin());
  shell::AppContext ctx;
  ctx.windows.push_back(shell::WindowConfig{});
  ctx.build_capability_check = [base] {
    return shell::CapabilityCheck(
        [base](const shell::CallOrigin&, std::string_view) -> vorn::Result<shell::CommandGrant, std::string> {
          return shell::CommandGrant{{Json{{"url", base + "/*"}}}, {}};
        });
  };
  auto app = shell::HeadlessApp::build(std::move(b), std::move(ctx));
  if (!app) std::abort();
  return std::move(*app);
}

void BM_PluginFetch(benchmark::State& state) {
  vorn::rt::ScopedGlobalRuntime scoped(bench_runtime());
  auto& s = bench_server();
  const std::string url = s.url(state.range(0));
  auto app = fetch_app(s.server.url("http", ""));
  auto call = [&](const char* command, Json args) {
    auto reply = app->invoke(shell::HeadlessApp::main_origin(), command, std::move(args)).get();
    if (!reply.ok) state.SkipWithError(reply.value.dump().c_str());
    return reply.value;
  };
  for (auto _ : state) {
    auto rid = call("plugin:http|fetch", {{"url", url}});
    auto response = call("plugin:http|fetch_send", {{"rid", rid}});
    std::size_t text = 0;
    for (;;) {
      auto chunk = call("plugin:http|fetch_read_body", {{"rid", response["rid"]}});
      if (chunk.is_null()) break;
      text += chunk.get_ref<const std::string&>().size();
    }
    call("plugin:http|fetch_cancel_body", {{"rid", response["rid"]}});
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PluginFetch)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DirectGet(benchmark::State& state) {
  auto& s = bench_server();
  const std::string url = s.url(state.range(0));
  auto client = vorn::net::HttpClient::create({});
  for (auto _ : state) {
    auto r = client.send({.url = url});
    if (!r || r->body.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("the GET failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DirectGet)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
