// The network layer beside bare tools doing the same work, on loopback:
// a pinned HTTPS connect plus two GETs (a new client each time, so each
// iteration pays the TCP and TLS handshakes) against `curl -k` fetching the
// same two URLs; and WebSocket messages per second against a bare libsoup
// WebSocket client on its own main context.
#include <benchmark/benchmark.h>
#include <libsoup/soup.h>

#include <cstdlib>
#include <string>

#include "net_test_servers.hpp"
#include "test_certificate.hpp"
#include "vorn/net/http.hpp"
#include "vorn/net/websocket.hpp"
#include "vorn/runtime/runtime.hpp"

namespace {

using vorn::net_test::SoupTestServer;

// Compares the HTTPS and WebSocket clients with curl and bare libsoup against one in-process TLS
// server. The server is built on the first request for it and then shared, so its start-up falls
// outside the timed loops. Each WebSocket iteration opens a fresh connection, on which the server
// sends a fixed run of messages and closes; the client counts until the close, and a count other
// than this constant fails the benchmark.
constexpr int kWsMessages = 20000;

struct BenchServer {
  // Declared before the server so that it is initialized first and destroyed last; start() reads
  // its PEM data.
  vorn::test_support::TestCertificate cert = vorn::test_support::make_test_certificate();
  SoupTestServer server;
  BenchServer() {
    auto answer = [](const char* body) {
      return [body](SoupServerMessage* msg) {
        soup_server_message_set_status(msg, 200, nullptr);
        // SOUP_MEMORY_STATIC makes libsoup keep the body pointer without copying it, so the memory
        // must stay valid; the bodies passed below are string literals.
        soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_STATIC, body, std::strlen(body));
      };
    };
    server.handle("/health", answer("{\"status\":\"ok\"}"));
    server.handle("/api/info", answer("{\"id\":\"s1\",\"name\":\"bench\",\"version\":\"1.0.0\",\"protocolVersion\":5}"));
    // The whole burst is queued in the handler, followed by close code 1000, so a client learns
    // from the close that nothing more will come.
    server.handle_websocket("/api/ws/events", [](SoupWebsocketConnection* conn) {
      for (int i = 0; i < kWsMessages; ++i)
        soup_websocket_connection_send_text(conn, "{\"type\":\"libraryChanged\",\"libraryId\":\"lib-1\"}");
      soup_websocket_connection_close(conn, 1000, nullptr);
    });
    server.start(SoupTestServer::Tls{cert.chain_pem(), cert.key_pem});
  }
};

BenchServer& bench_server() {
  static BenchServer s;
  return s;
}

std::shared_ptr<vorn::rt::Runtime> bench_runtime() {
  static auto rt = vorn::rt::Runtime::create({.worker_threads = 2});
  return rt;
}

void BM_PinnedConnectAndTwoGets(benchmark::State& state) {
  BenchServer& s = bench_server();
  const auto config = vorn::tls::build_client_config(vorn::tls::PinSha256{s.cert.leaf_sha256});
  for (auto _ : state) {
    auto client = vorn::net::HttpClient::create({}, config);
    auto health = client.send({.url = s.server.url("https", "/health")});
    auto info = client.send({.url = s.server.url("https", "/api/info")});
    if (!health || !info) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_PinnedConnectAndTwoGets)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlInsecureTwoGets(benchmark::State& state) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) {
    state.SkipWithError("curl not installed");
    return;
  }
  BenchServer& s = bench_server();
  // One -o per URL discards both bodies, and -f turns an HTTP error into a nonzero exit status
  // that the loop can detect.
  const std::string cmd = "curl -k -s -f -o /dev/null -o /dev/null '" + s.server.url("https", "/health") + "' '" +
                          s.server.url("https", "/api/info") + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
}
// Wall time is reported because curl's work runs in child processes, which the benchmark thread's
// CPU time would miss.
BENCHMARK(BM_CurlInsecureTwoGets)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WebSocketMessages(benchmark::State& state) {
  BenchServer& s = bench_server();
  auto rt = bench_runtime();
  const auto config = vorn::tls::build_client_config(vorn::tls::PinSha256{s.cert.leaf_sha256});
  // Parameters are taken by value so the coroutine frame owns them across suspensions. A failed
  // connect yields -1, which can never equal a message count.
  auto count = [](std::string url, vorn::tls::TlsConfig config) -> vorn::rt::Awaitable<int> {
    auto op = vorn::net::connect_websocket(url, config, {});
    auto ws = co_await std::move(op);
    if (!ws) co_return -1;
    int n = 0;
    for (;;) {
      auto recv_op = ws->recv();
      auto m = co_await std::move(recv_op);
      if (m.kind == vorn::net::WsMessage::Kind::Text) ++n;
      else if (m.kind != vorn::net::WsMessage::Kind::Binary) break;
    }
    co_return n;
  };
  for (auto _ : state) {
    if (rt->block_on(count(s.server.url("wss", "/api/ws/events"), config)) != kWsMessages)
      state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * kWsMessages);
}
BENCHMARK(BM_WebSocketMessages)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: libsoup alone, accepting the certificate by signal.
void BM_BareLibsoupWebSocketMessages(benchmark::State& state) {
  BenchServer& s = bench_server();
  GMainContext* ctx = g_main_context_new();
  // Asynchronous libsoup work completes on the thread-default context of the thread that started
  // it, so the push must come before the session is created; otherwise the loop below would
  // iterate a context with nothing to dispatch.
  g_main_context_push_thread_default(ctx);
  struct Count {
    int n = 0;
    bool done = false;
    SoupWebsocketConnection* conn = nullptr;
  };
  for (auto _ : state) {
    SoupSession* session = soup_session_new();
    SoupMessage* msg = soup_message_new("GET", s.server.url("https", "/api/ws/events").c_str());
    g_signal_connect(msg, "accept-certificate", G_CALLBACK(+[](SoupMessage*, GTlsCertificate*, GTlsCertificateFlags) {
                       return TRUE;
                     }),
                     nullptr);
    // The callbacks keep a pointer to this stack object, so the iteration must not leave its scope
    // before done is set.
    Count c;
    soup_session_websocket_connect_async(
        session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* c = static_cast<Count*>(data);
          c->conn = soup_session_websocket_connect_finish(SOUP_SESSION(src), res, nullptr);
          // A failed connect also sets done, which ends the wait; n is then still 0 and the count
          // check reports it.
          if (!c->conn) {
            c->done = true;
            return;
          }
          g_signal_connect(c->conn, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes*, gpointer d) {
                             ++static_cast<Count*>(d)->n;
                           }),
                           c);
          g_signal_connect(c->conn, "closed",
                           G_CALLBACK(+[](SoupWebsocketConnection*, gpointer d) { static_cast<Count*>(d)->done = true; }),
                           c);
        },
        &c);
    while (!c.done) g_main_context_iteration(ctx, TRUE);
    if (c.n != kWsMessages) state.SkipWithError("messages lost");
    if (c.conn) g_object_unref(c.conn);
    g_object_unref(msg);
    g_object_unref(session);
  }
  state.SetItemsProcessed(state.iterations() * kWsMessages);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}
BENCHMARK(BM_BareLibsoupWebSocketMessages)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
