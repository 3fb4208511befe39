// The HTTP client against loopback servers: answers, limits, redirects.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net_test_servers.hpp"
#include "vorn/net/http.hpp"
#include "vorn/runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using vorn::net::CancelSwitch;
using vorn::net::HttpClient;
using vorn::net::HttpSettings;
using vorn::net::NetErrorKind;
using vorn::net::Request;
using vorn::net_test::SoupTestServer;

void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const auto n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void reply(SoupServerMessage* msg, unsigned status, const std::string& body) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, body.data(), body.size());
}

// The request by send(), or by send_streamed() with the pieces joined into
// the body: the two ways of receiving a body give the same answers.
vorn::Result<vorn::net::Response, vorn::net::NetError> receive(const HttpClient& client, const Request& request,
                                                              bool whole) {
  if (whole) return client.send(request);
  std::string joined;
  const HttpClient::BodySink sink{.head = [](const vorn::net::Response&) { return true; },
                                  .chunk =
                                      [&](std::span<const char> bytes) {
                                        joined.append(bytes.data(), bytes.size());
                                        return true;
                                      }};
  auto r = client.send_streamed(request, sink);
  if (r) r->body = std::move(joined);
  return r;
}

std::string fmt_hex(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// Whatever the last request to "/echo" carried as Authorization.
struct EchoServer {
  SoupTestServer server;
  std::mutex m;
  std::string last_authorization;
  std::string last_method_body;
  EchoServer() {
    server.handle("/echo", [this](SoupServerMessage* msg) {
      const char* auth = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
      SoupMessageBody* body = soup_server_message_get_request_body(msg);
      {
        std::lock_guard lock(m);
        last_authorization = auth ? auth : "";
        last_method_body = std::string(soup_server_message_get_method(msg)) + " " +
                           std::string(body->data ? body->data : "", static_cast<std::size_t>(body->length));
      }
      soup_message_headers_append(soup_server_message_get_response_headers(msg), "X-Answer", "42");
      reply(msg, 200, "hello");
    });
    server.handle("/moved", [](SoupServerMessage* msg) { soup_server_message_set_redirect(msg, 302, "/echo"); });
    server.handle("/big", [](SoupServerMessage* msg) { reply(msg, 200, std::string(4096, 'x')); });
    server.handle("/chunked", [](SoupServerMessage* msg) {
      soup_server_message_set_status(msg, 200, nullptr);
      SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
      soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
      SoupMessageBody* body = soup_server_message_get_response_body(msg);
      for (int i = 0; i < 8; ++i) soup_message_body_append(body, SOUP_MEMORY_COPY, std::string(512, 'y').data(), 512);
      soup_message_body_complete(body);
    });
    server.start();
  }
};

TEST(HttpClient, PlainRequestCarriesHeadersBodyAndAnswer) {
  EchoServer echo;
  auto client = HttpClient::create({});
  Request get{.url = echo.server.url("http", "/echo")};
  get.headers.push_back({"Authorization", "Bearer tok", true});
  auto r = client.send(get);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("x-answer").value_or(""), "42");
  EXPECT_FALSE(r->header("X-Missing"));
  {
    std::lock_guard lock(echo.m);
    EXPECT_EQ(echo.last_authorization, "Bearer tok");
  }
  Request post{.method = "POST", .url = echo.server.url("http", "/echo"), .body = "{\"a\":1}",
               .content_type = "application/json"};
  ASSERT_TRUE(client.send(post));
  std::lock_guard lock(echo.m);
  EXPECT_EQ(echo.last_method_body, "POST {\"a\":1}");
  EXPECT_EQ(echo.last_authorization, "");
}

TEST(HttpClient, SensitiveHeadersAreMaskedInDebugText) {
  Request r{.url = "http://h/p"};
  r.headers.push_back({"Authorization", "Bearer secret-token", true});
  r.headers.push_back({"Accept", "application/json", false});
  const std::string text = vorn::net::debug_text(r);
  EXPECT_EQ(text, "GET http://h/p [Authorization: <redacted>, Accept: application/json]");
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(HttpClient, TokenRequestsFollowNoRedirect) {
  EchoServer echo;
  auto client = HttpClient::create({});
  // A plain request follows the 302 to /echo.
  auto followed = client.send({.url = echo.server.url("http", "/moved")});
  ASSERT_TRUE(followed) << followed.error().text;
  EXPECT_EQ(followed->status, 200u);
  EXPECT_EQ(followed->body, "hello");
  // With a token (a sensitive header) or no_redirect, the 3xx comes back.
  Request with_token{.url = echo.server.url("http", "/moved")};
  with_token.headers.push_back({"Authorization", "Bearer t", true});
  Request flagged{.url = echo.server.url("http", "/moved"), .no_redirect = true};
  for (const Request& req : {with_token, flagged}) {
    auto r = client.send(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 302u);
    EXPECT_TRUE(r->header("Location").value_or("").ends_with("/echo"));
  }
  std::lock_guard lock(echo.m);
  EXPECT_EQ(echo.last_authorization, "") << "the token reached the redirect target";
}

TEST(HttpClient, BodyCapRefusesLargerBodies) {
  EchoServer echo;
  auto client = HttpClient::create({.body_cap = 4096});
  struct Case {
    const char* path;
    std::optional<std::size_t> cap;
    bool ok;
  };
  const Case cases[] = {
      {"/big", std::nullopt, true},  // exactly the cap
      {"/big", 4095, false},         // Content-Length over the cap
      {"/chunked", std::nullopt, true},
      {"/chunked", 4000, false},  // no length given: counted while reading
  };
  for (const Case& c : cases) {
    auto r = client.send({.url = echo.server.url("http", c.path), .body_cap = c.cap});
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (!r) {
      EXPECT_EQ(r.error().kind, NetErrorKind::BodyTooLarge) << r.error().text;
      EXPECT_NE(r.error().text.find("larger than"), std::string::npos);
    }
  }
}

TEST(HttpClient, TricklingServerHitsTheDeadline) {
  // The deadline leaves a loaded machine time to deliver the head; the
  // trickle goes on until the client hangs up.
  std::atomic<bool> hung_up{false};
  vorn::net_test::RawHttpServer trickle([&](int fd, const std::string&) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    // One byte every 100 ms, until the client hangs up (60 s at most).
    for (int i = 0; i < 600; ++i) {
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) {
        hung_up = true;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  auto client = HttpClient::create({.connect_limit = 10s, .deadline = 2s});
  auto r = client.send({.url = trickle.url("/slow")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetErrorKind::Timeout) << r.error().text;
  EXPECT_EQ(r.error().text, "request timed out after 2000 ms");
  EXPECT_EQ(r.error().status, 200u) << "the head was in: the body failed";
  // Ended by the deadline while the server still sent: its next byte finds
  // the connection gone.
  for (int i = 0; i < 600 && !hung_up; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(hung_up);
}

TEST(HttpClient, ACancelSwitchStopsARequestFromAnotherThread) {
  vorn::net_test::RawHttpServer trickle([](int fd, const std::string&) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    for (int i = 0; i < 300; ++i) {
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  auto client = HttpClient::create({.connect_limit = 60s, .deadline = 60s});
  const CancelSwitch cancel;
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  });
  auto r = client.send({.url = trickle.url("/slow"), .cancel = cancel});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetErrorKind::Cancelled) << r.error().text;

  // Thrown before the request: it ends at once, with nothing received.
  auto again = client.send({.url = trickle.url("/slow"), .cancel = cancel});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, NetErrorKind::Cancelled) << again.error().text;
  EXPECT_FALSE(again.error().status.has_value());
}

// A body streamed piece by piece, under a between-bytes deadline: a slow
// steady body outlasts the limit, a silent one fails after it.
TEST(HttpClient, StreamedBodyUnderAStallLimit) {
  // Pieces 250 ms apart, 2.5 s in all, under a 2 s limit between bytes:
  // each gap leaves a loaded machine 1.75 s to spare.
  vorn::net_test::ServerHold stalled_server;
  vorn::net_test::RawHttpServer server([&](int fd, const std::string& head) {
    const bool stall = head.find("/stall") != std::string::npos;
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nab");
    for (int i = 0; i < 10 && !stall; ++i) {
      std::this_thread::sleep_for(250ms);
      if (::send(fd, "c", 1, MSG_NOSIGNAL) != 1) break;  // the client hung up
    }
    if (stall) stalled_server.wait();  // silent, the connection open
  });
  auto client = HttpClient::create(
      {.connect_limit = 10s, .deadline = 2s, .deadline_kind = vorn::net::DeadlineKind::between_bytes});
  std::vector<std::string> seen;
  const HttpClient::BodySink sink{.head =
                                      [&](const vorn::net::Response& head) {
                                        seen.push_back("head " + std::to_string(head.status));
                                        return true;
                                      },
                                  .chunk =
                                      [&](std::span<const char> bytes) {
                                        seen.emplace_back(bytes.data(), bytes.size());
                                        return true;
                                      }};
  auto slow = client.send_streamed({.url = server.url("/slow")}, sink);
  ASSERT_TRUE(slow) << slow.error().text;
  EXPECT_TRUE(slow->body.empty());
  std::string body;
  for (std::size_t i = 1; i < seen.size(); ++i) body += seen[i];
  EXPECT_EQ(seen.front(), "head 200");
  EXPECT_EQ(body, "abcccccccccc");

  seen.clear();
  auto stalled = client.send_streamed({.url = server.url("/stall")}, sink);
  stalled_server.release();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, NetErrorKind::Timeout);
  EXPECT_EQ(stalled.error().text, "no data received for 2000 ms");
  EXPECT_EQ(seen, (std::vector<std::string>{"head 200", "ab"}));

  // The receiver stops the request: nothing more is handed on.
  seen.clear();
  const HttpClient::BodySink refuse{.head = sink.head, .chunk = [&](std::span<const char>) { return false; }};
  auto stopped = client.send_streamed({.url = server.url("/slow")}, refuse);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, NetErrorKind::Cancelled);
  EXPECT_EQ(stopped.error().text, "stopped by the receiver");
}

// A server that closes the connection before the body it announced is
// complete: under Content-Length, or chunked without the last chunk, at a
// chunk's end or inside one. The request fails as an I/O error saying so;
// what is whole (and what has no body) still succeeds.
TEST(HttpClient, ABodyCutShortIsAnError) {
  vorn::net_test::RawHttpServer server([](int fd, const std::string& head) {
    const auto path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (path == "/length-short") write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(400, 'a'));
    if (path == "/length-empty") write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    if (path == "/length-whole") write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwhole");
    if (path == "/chunked-no-last") write_all(fd, chunked + "5\r\nfirst\r\n6\r\nsecond\r\n");
    if (path == "/chunked-mid-chunk") write_all(fd, chunked + "5\r\nfirst\r\n10\r\nsec");
    if (path == "/chunked-whole") write_all(fd, chunked + "5\r\nfirst\r\n6\r\nsecond\r\n0\r\n\r\n");
    if (path == "/no-content") write_all(fd, "HTTP/1.1 204 No Content\r\nContent-Length: 100\r\n\r\n");
    if (path == "/head") write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    // The connection closes as the function returns.
  });
  auto client = HttpClient::create({.connect_limit = 5s, .deadline = 30s});
  struct Case {
    std::string path;
    std::string method;
    std::string error;  // empty: success with `body`
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/length-short", "GET", "connection closed after 400 of the 1000 body bytes its Content-Length announced"},
      {"/length-empty", "GET", "connection closed after 0 of the 10 body bytes its Content-Length announced"},
      {"/length-whole", "GET", "", "whole"},
      {"/chunked-no-last", "GET", "connection closed before the last chunk of the chunked body (after 11 bytes)"},
      {"/chunked-mid-chunk", "GET", "connection closed before the last chunk of the chunked body (after 8 bytes)"},
      {"/chunked-whole", "GET", "", "firstsecond"},
      {"/no-content", "GET", "", ""},
      {"/head", "HEAD", "", ""},
  };
  for (const Case& c : cases) {
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(c.path + (whole ? " by send" : " by send_streamed"));
      auto r = receive(client, {.method = c.method, .url = server.url(c.path)}, whole);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->body, c.body);
      } else {
        ASSERT_FALSE(r) << "a cut body was taken as complete: " << r->body.size() << " bytes";
        EXPECT_EQ(r.error().kind, NetErrorKind::Io) << r.error().text;
        EXPECT_EQ(r.error().text, c.error);
        EXPECT_EQ(r.error().status, 200u);
      }
    }
  }
}

// Bodies of every framing around the sizes where send() makes room anew,
// under a cap just over, at and just under their length: by both ways of
// receiving, what fits arrives byte for byte and what does not fails.
TEST(HttpClient, EveryFramingGivesTheWholeBodyUpToTheCap) {
  auto pattern = [](std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
  };
  // "/<framing>/<size>": Content-Length, chunked in 7001-byte chunks, or
  // ended by the close.
  vorn::net_test::RawHttpServer server([&](int fd, const std::string& head) {
    const std::string path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    const std::string framing = path.substr(1, path.rfind('/') - 1);
    const std::string body = pattern(std::stoul(path.substr(path.rfind('/') + 1)));
    if (framing == "length") {
      write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    } else if (framing == "chunked") {
      write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (std::size_t at = 0; at < body.size(); at += 7001) {
        const std::string chunk = body.substr(at, 7001);
        write_all(fd, fmt_hex(chunk.size()) + "\r\n" + chunk + "\r\n");
      }
      write_all(fd, "0\r\n\r\n");
    } else {
      write_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
    }
  });
  auto client = HttpClient::create({.connect_limit = 5s, .deadline = 30s});
  for (const std::string framing : {"length", "chunked", "close"}) {
    for (const std::size_t size : {0, 1, 16385, 65535, 65536, 65537, 131073, 300001}) {
      for (const bool whole : {true, false}) {
        // A byte to spare leaves a chunked body's last read a tiny room.
        for (const std::size_t cap : {size + 1, size, size - 1}) {
          if (cap > size + 1) continue;  // an empty body has no cap under it
          SCOPED_TRACE(framing + " " + std::to_string(size) + " bytes, cap " + std::to_string(cap) +
                       (whole ? ", by send" : ", by send_streamed"));
          const std::string url = server.url("/" + framing + "/" + std::to_string(size));
          auto r = receive(client, {.url = url, .body_cap = cap}, whole);
          if (cap >= size) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(r->status, 200u);
            EXPECT_TRUE(r->body == pattern(size)) << r->body.size() << " bytes came";
          } else {
            ASSERT_FALSE(r) << r->body.size() << " bytes came";
            EXPECT_EQ(r.error().kind, NetErrorKind::BodyTooLarge) << r.error().text;
          }
        }
      }
    }
  }
}

// A cancel reaches a request still waiting for the response head.
TEST(HttpClient, ACancelSwitchStopsTheWaitForTheHead) {
  vorn::net_test::ServerHold silent_server;
  vorn::net_test::RawHttpServer silent([&](int, const std::string&) { silent_server.wait(); });
  auto client = HttpClient::create({.connect_limit = 60s, .deadline = 60s});
  const CancelSwitch cancel;
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  auto r = client.send({.url = silent.url("/head"), .cancel = cancel});
  silent_server.release();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetErrorKind::Cancelled) << r.error().text;
  EXPECT_FALSE(r.error().status.has_value());
}

TEST(HttpClient, ReferencesResolveAgainstTheRequestUrl) {
  using vorn::net::resolve_reference;
  EXPECT_EQ(*resolve_reference("https://a.test/x/y?q=1", "/z"), "https://a.test/z");
  EXPECT_EQ(*resolve_reference("https://a.test/x/y", "z"), "https://a.test/x/z");
  EXPECT_EQ(*resolve_reference("https://a.test/x", "http://b.test/p"), "http://b.test/p");
  EXPECT_EQ(*resolve_reference("https://a.test/x", "//c.test/p"), "https://c.test/p");
  EXPECT_FALSE(resolve_reference("https://a.test/x", "http://[bad"));
}

TEST(HttpClient, StatusTextsCarryTheStandardPhrase) {
  EXPECT_EQ(vorn::net::status_text(404), "404 Not Found");
  EXPECT_EQ(vorn::net::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(vorn::net::status_text(599), "599 <unknown status code>");
}

TEST(HttpClient, FilledAcceptQueueHitsTheConnectLimit) {
  vorn::net_test::FilledListener listener;
  auto client = HttpClient::create({.connect_limit = 300ms, .deadline = 5s});
  auto r = client.send({.url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetErrorKind::ConnectTimeout) << r.error().text;
  EXPECT_EQ(r.error().text, "connect timed out after 300 ms");
}

TEST(HttpClient, ConnectLimitDoesNotCutAnAnsweredSlowRequest) {
  // Connected at once, answered after twice the connect limit: only the
  // deadline applies once the connection is up (also on a pooled one). The
  // limit leaves a loaded machine a second to report the connection.
  SoupTestServer slow;
  slow.handle("/late", [](SoupServerMessage* msg) {
    std::this_thread::sleep_for(2s);
    reply(msg, 200, "late");
  });
  slow.start();
  auto client = HttpClient::create({.connect_limit = 1s, .deadline = 30s});
  for (int i = 0; i < 2; ++i) {
    auto r = client.send({.url = slow.url("http", "/late")});
    ASSERT_TRUE(r) << "round " << i << ": " << r.error().text;
    EXPECT_EQ(r->body, "late");
  }
}

TEST(HttpClient, BadUrlsAndRefusedConnections) {
  auto client = HttpClient::create({});
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/x", "http://"}) {
    auto r = client.send({.url = url});
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, NetErrorKind::InvalidUrl) << url << ": " << r.error().text;
  }
  std::uint16_t closed_port = 0;
  {
    vorn::net_test::FilledListener gone;  // a port that was just free
    closed_port = gone.port();
  }
  auto r = client.send({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetErrorKind::Connect) << r.error().text;
}

TEST(HttpClient, AwaitableFormRunsOnTheBlockingPool) {
  EchoServer echo;
  auto rt = vorn::rt::Runtime::create({.worker_threads = 2});
  auto client = HttpClient::create({});
  auto task = [](std::shared_ptr<vorn::rt::Runtime> rt, HttpClient client,
                 std::string url) -> vorn::rt::Awaitable<std::string> {
    auto op = client.send_async(rt, Request{.url = url});
    auto r = co_await std::move(op);
    co_return r ? r->body : r.error().text;
  };
  EXPECT_EQ(rt->block_on(task(rt, client, echo.server.url("http", "/echo"))), "hello");
  // No runtime given: the process's one.
  {
    vorn::rt::ScopedGlobalRuntime global(rt);
    EXPECT_EQ(rt->block_on(task(nullptr, client, echo.server.url("http", "/echo"))), "hello");
  }
  rt->shutdown();
}

}  // namespace
