// The WebSocket client against a loopback libsoup server.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net_test_servers.hpp"
#include "vorn/net/websocket.hpp"
#include "vorn/runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using vorn::net::NetErrorKind;
using vorn::net::WsMessage;
using vorn::net::WsSettings;
using vorn::net_test::SoupTestServer;

// "text:one", "closed:1000:bye", "error:<text>", "binary:3": what a client
// read, in order, until the connection closed.
vorn::rt::Awaitable<std::vector<std::string>> read_until_closed(vorn::net::WebSocket& ws) {
  // Closed is the one kind that ends the loop. An Error or Skipped message is noted and reading
  // goes on, so a connection that fails is expected to deliver a Closed after its Error; without
  // one this coroutine would keep waiting in recv().
  std::vector<std::string> seen;
  for (;;) {
    auto op = ws.recv();
    WsMessage m = co_await std::move(op);
    switch (m.kind) {
      case WsMessage::Kind::Text: seen.push_back("text:" + m.data); break;
      case WsMessage::Kind::Binary: seen.push_back("binary:" + std::to_string(m.data.size())); break;
      case WsMessage::Kind::Error: seen.push_back("error"); break;
      // A skipped message is reported by its `length` member rather than by the size of `data`:
      // 1500 bytes under a limit of 1000 give "skipped:1500".
      case WsMessage::Kind::Skipped: seen.push_back("skipped:" + std::to_string(m.length)); break;
      case WsMessage::Kind::Closed:
        // For a Closed message `data` holds the close reason, so code 1000 with reason "bye"
        // becomes "closed:1000:bye".
        seen.push_back("closed:" + std::to_string(m.close_code) + ":" + m.data);
        co_return seen;
    }
  }
}

// gtest builds a new fixture for each test, so no runtime is shared between tests. The servers are
// locals of the test bodies and are gone before the destructor shuts the runtime down.
struct WsFixture : ::testing::Test {
  std::shared_ptr<vorn::rt::Runtime> rt = vorn::rt::Runtime::create({.worker_threads = 2});
  ~WsFixture() override { rt->shutdown(); }
};

TEST_F(WsFixture, TextMessagesInOrderThenServerClose) {
  SoupTestServer server;
  // The handler sends five messages and the close in one go, without waiting for the client. The
  // binary message sits between texts to show that order holds across kinds, not just within one.
  server.handle_websocket("/api/ws/events", [](SoupWebsocketConnection* conn) {
    for (const char* text : {"one", "two", "three"}) soup_websocket_connection_send_text(conn, text);
    const char bytes[] = {1, 2, 3};
    soup_websocket_connection_send_binary(conn, bytes, sizeof bytes);
    soup_websocket_connection_send_text(conn, "four");
    soup_websocket_connection_close(conn, 1000, "bye");
  });
  server.start();
  // The lambda captures nothing and takes `url` by value, so the coroutine frame owns all it needs
  // across its suspensions.
  auto task = [](std::string url) -> vorn::rt::Awaitable<std::vector<std::string>> {
    auto op = vorn::net::connect_websocket(url, std::nullopt, {});
    auto ws = co_await std::move(op);
    // gtest's ASSERT macros return with a plain `return`, which a coroutine may not contain. A
    // failed connect therefore comes back as a one-element list, and the comparison outside prints
    // its text.
    if (!ws) co_return std::vector<std::string>{"connect failed: " + ws.error().text};
    auto seen = co_await read_until_closed(*ws);
    // Once closed, it stays closed; close() then returns at once.
    auto again_op = ws->recv();
    WsMessage again = co_await std::move(again_op);
    seen.push_back(again.kind == WsMessage::Kind::Closed ? "still closed" : "not closed");
    auto close_op = ws->close();
    co_await std::move(close_op);
    co_return seen;
  };
  const std::vector<std::string> expected = {"text:one", "text:two", "text:three", "binary:3", "text:four",
                                             "closed:1000:bye", "still closed"};
  EXPECT_EQ(rt->block_on(task(server.url("ws", "/api/ws/events"))), expected);

  // The server sent everything before it could read the client's close, so
  // once the close is done every message waits in the socket: try_recv
  // takes them in order without waiting, then Closed, and Closed again.
  auto drained = [](std::string url) -> vorn::rt::Awaitable<std::vector<std::string>> {
    auto op = vorn::net::connect_websocket(url, std::nullopt, {});
    auto ws = co_await std::move(op);
    if (!ws) co_return std::vector<std::string>{"connect failed: " + ws.error().text};
    auto close_op = ws->close();
    co_await std::move(close_op);
    std::vector<std::string> seen;
    // Seven calls: five for the messages sent, then two to see Closed reported twice. The fixed
    // count also keeps the loop finite if Closed never comes.
    for (int i = 0; i < 7; ++i) {
      std::optional<WsMessage> m = ws->try_recv();
      // An empty optional means that no message is ready yet, which is different from Closed. Here
      // it would put "nothing" in the list and fail the comparison.
      if (!m) {
        seen.push_back("nothing");
      } else if (m->kind == WsMessage::Kind::Text) {
        seen.push_back("text:" + m->data);
      } else if (m->kind == WsMessage::Kind::Binary) {
        seen.push_back("binary:" + std::to_string(m->data.size()));
      } else {
        seen.push_back(m->kind == WsMessage::Kind::Closed ? "closed" : "other");
      }
    }
    co_return seen;
  };
  const std::vector<std::string> queued = {"text:one", "text:two", "text:three", "binary:3", "text:four",
                                           "closed", "closed"};
  EXPECT_EQ(rt->block_on(drained(server.url("ws", "/api/ws/events"))), queued);
}

TEST_F(WsFixture, ClientCloseEndsTheConnection) {
  SoupTestServer server;
  // This server greets but never starts a close itself, so the close seen below stems from the
  // client.
  server.handle_websocket("/ws", [](SoupWebsocketConnection* conn) { soup_websocket_connection_send_text(conn, "hi"); });
  server.start();
  auto task = [](std::string url) -> vorn::rt::Awaitable<std::vector<std::string>> {
    auto op = vorn::net::connect_websocket(url, std::nullopt, {});
    auto ws = co_await std::move(op);
    if (!ws) co_return std::vector<std::string>{"connect failed: " + ws.error().text};
    // The greeting is read before closing, so that only the Closed message should be left for
    // read_until_closed. It is put back at the front afterwards to keep the list in reading order.
    auto first_op = ws->recv();
    WsMessage first = co_await std::move(first_op);
    auto close_op = ws->close(1000, "done");
    co_await std::move(close_op);
    auto seen = co_await read_until_closed(*ws);
    seen.insert(seen.begin(), "text:" + first.data);
    co_return seen;
  };
  const auto seen = rt->block_on(task(server.url("ws", "/ws")));
  // Has to be an ASSERT: the lines below index both elements.
  ASSERT_EQ(seen.size(), 2u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0], "text:hi");
  // Only the code is pinned; whatever reason follows it is accepted.
  EXPECT_TRUE(seen[1].starts_with("closed:1000")) << seen[1];
}

// Up to the limit a message arrives whole (a 200 KiB event is an ordinary
// one); over it, it is skipped and the connection goes on; past twice the
// limit the connection ends.
TEST_F(WsFixture, MessagesOverTheLimitAreSkippedAndPastTwiceItTheConnectionEnds) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::vector<std::string> sent;
    std::vector<std::string> seen;  // "text:<length>", "skipped:<length>", "error", "closed"
  };
  // Under the limit of 1000, 1500 lies between the limit and its double and is skipped, and
  // "after" still arrives as "text:5". 2001 is just past 2 * 1000, so it gives the error and the
  // close, and "never" must not show up. In the first case 200 * 1024 is 204800.
  const std::vector<Case> cases = {
      {"the default limit", WsSettings{}.max_message_bytes, {"small", std::string(200 * 1024, 'b')},
       {"text:5", "text:204800", "closed"}},
      {"a limit of 1000 bytes", 1000, {"small", std::string(1500, 'b'), "after", std::string(2001, 'c'), "never"},
       {"text:5", "skipped:1500", "text:5", "error", "closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoupTestServer server;
    // The handler keeps its own copy of the texts, so it doesn't depend on the loop's `c`.
    server.handle_websocket("/ws", [sent = c.sent](SoupWebsocketConnection* conn) {
      for (const auto& text : sent) soup_websocket_connection_send_text(conn, text.c_str());
      soup_websocket_connection_close(conn, 1000, "bye");
    });
    server.start();
    auto task = [](std::string url, std::uint64_t limit) -> vorn::rt::Awaitable<std::vector<std::string>> {
      auto op = vorn::net::connect_websocket(url, std::nullopt, WsSettings{.max_message_bytes = limit});
      auto ws = co_await std::move(op);
      if (!ws) co_return std::vector<std::string>{"connect failed: " + ws.error().text};
      co_return co_await read_until_closed(*ws);
    };
    std::vector<std::string> seen;
    for (const auto& m : rt->block_on(task(server.url("ws", "/ws"), c.limit))) {
      // Texts by their length; the close without its code and reason.
      if (m.starts_with("text:")) seen.push_back("text:" + std::to_string(m.size() - 5));
      else seen.push_back(m.starts_with("closed:") ? "closed" : m);
    }
    EXPECT_EQ(seen, c.seen);
  }
}

TEST_F(WsFixture, ConnectFailures) {
  SoupTestServer server;
  server.handle("/plain", [](SoupServerMessage* msg) { soup_server_message_set_status(msg, 404, nullptr); });
  server.start();
  vorn::net_test::FilledListener filled;
  // Takes the connection and the upgrade request, never answers (until the
  // test is done with it).
  vorn::net_test::ServerHold silent_server;
  // The handler captures `silent_server` by reference, so the hold is declared first and outlives
  // this server.
  vorn::net_test::RawHttpServer silent([&](int, const std::string&) { silent_server.wait(); });
  // Only the limit a case is about is short: a loaded machine may take
  // longer than that over the steps before it.
  const WsSettings short_connect{.connect_limit = 300ms, .handshake_deadline = 60s};
  // The silent server does accept the connection, so the time runs out in the handshake and the
  // kind is Timeout, not ConnectTimeout.
  const WsSettings short_handshake{.connect_limit = 10s, .handshake_deadline = 500ms};
  const WsSettings roomy{.connect_limit = 10s, .handshake_deadline = 60s};
  struct Case {
    std::string url;
    WsSettings settings;
    NetErrorKind kind;
    // Matched as a substring of the error text, so the wording around it may change freely.
    std::string text_part;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:" + std::to_string(filled.port()) + "/ws", short_connect, NetErrorKind::ConnectTimeout,
       "connect timed out after 300 ms"},
      {"ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws", short_handshake, NetErrorKind::Timeout,
       "timed out after 500 ms"},
      {server.url("ws", "/plain"), roomy, NetErrorKind::Io, "404"},
      {"http://127.0.0.1:1/ws", roomy, NetErrorKind::InvalidUrl, "not ws or wss"},
      {"ws://[fe80::1%en0]:8080/api/ws/events", roomy, NetErrorKind::InvalidUrl, "invalid URL"},
  };
  for (const Case& c : cases) {
    // The socket is dropped and just the outcome returned; an unexpected success yields a result
    // without an error, which the ASSERT_FALSE below catches.
    auto task = [](std::string url, WsSettings settings) -> vorn::rt::Awaitable<vorn::Result<void, vorn::net::NetError>> {
      auto op = vorn::net::connect_websocket(url, std::nullopt, settings);
      auto ws = co_await std::move(op);
      if (!ws) co_return vorn::fail(ws.error());
      co_return vorn::Result<void, vorn::net::NetError>{};
    };
    auto r = rt->block_on(task(c.url, c.settings));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.url << ": " << r.error().text;
    EXPECT_NE(r.error().text.find(c.text_part), std::string::npos) << c.url << ": " << r.error().text;
  }
  // Lets the waiting handler return before `silent` is destroyed at the end of the scope.
  silent_server.release();
}

}  // namespace
