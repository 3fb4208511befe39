/*
 * Tests the plugin from the outside: a headless application starts real callback servers, plain
 * sockets play the browser, and answers, log lines and events are compared with exact
 * expectations. A conversation starts a server to get its port, sends bytes through exchange and
 * uses wait_stopped to make sure the server thread is done before the events are read. The
 * configuration reader and the request parser are also tested directly, without a server.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorn/base/syscall.hpp"
#include "vorn/log/config.hpp"
#include "vorn/plugin_oauth/http_request.hpp"
#include "vorn/plugin_oauth/plugin.hpp"
#include "vorn/shell/headless/headless.hpp"
#include "vorn/url/url.hpp"

namespace vorn::plugin_oauth {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Short, so the idle connection row ends quickly, yet longer than the pauses of a split request:
// four writes have three pauses of 50 ms, 150 ms in all. The expected log line in that row
// contains this number.
constexpr auto kReadTimeout = 300ms;

// Collects the messages of the plugin's log targets while alive.
class LogCapture {
 public:
  // Server threads log while the test thread collects, so messages_ is guarded by the mutex. The
  // prefix test lets both of the plugin's loggers through, the second being
  // plugin_oauth::plugin_impl.
  LogCapture() {
    vorn::log::set_webview_sink([this](const vorn::log::Record& r) {
      if (!r.target.starts_with("plugin_oauth")) return;
      std::lock_guard l(mutex_);
      messages_.push_back(r.target + ": " + r.message);
    });
  }
  // The sink captures `this`, so it has to be removed before the members go away.
  ~LogCapture() { vorn::log::set_webview_sink(nullptr); }
  // Empties the list as it returns it, so each call gives only the lines logged since the one
  // before.
  std::vector<std::string> take() {
    std::lock_guard l(mutex_);
    return std::exchange(messages_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// The optional value is stored under the key that oauth_start_command looks up when the caller
// gives no response of its own.
std::unique_ptr<shell::HeadlessApp> make_app(std::optional<json> plugin_config = std::nullopt) {
  shell::AppBuilder builder;
  builder.plugin(build_oauth_plugin(ServerOptions{kReadTimeout}));
  shell::AppContext context;
  context.identifier = "vorn.test";
  context.windows = {shell::WindowConfig{}};
  if (plugin_config) context.plugin_config["oauth"] = *plugin_config;
  auto app = shell::HeadlessApp::build(std::move(builder), std::move(context));
  EXPECT_TRUE(app) << app.error();
  return std::move(*app);
}

// Waits for the reply, so the steps of a test run one after another.
shell::Reply call(shell::HeadlessApp& app, const std::string& command, json args) {
  return app.invoke(shell::HeadlessApp::main_origin(), "plugin:oauth|" + command, std::move(args)).get();
}

// A null config sends no config argument at all instead of an explicit null. The result is 0 when
// the command was refused, which cannot be confused with a port a server is bound to.
std::uint16_t start(shell::HeadlessApp& app, const json& config) {
  auto reply = call(app, "start", config.is_null() ? json::object() : json{{"config", config}});
  EXPECT_TRUE(reply.ok) << reply.value.dump();
  return reply.ok ? reply.value.get<std::uint16_t>() : 0;
}

// Gives -1 when the connection fails, which wait_stopped takes as the sign that the server is
// gone. Otherwise the caller has to close the descriptor.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{10, 0};  // a safety net only: a hung server fails the test instead of blocking it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Reads until the server closes. An error or the receive timeout also ends the loop, and then only
// the bytes received so far are returned.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Sends a request in the given writes (pausing between them), optionally
// ends the sending side, and returns everything the server answered before
// it closed the connection.
std::string exchange(std::uint16_t port, const std::vector<std::string>& parts, bool end_sending = false) {
  int fd = connect_to(port);
  if (fd < 0) return "<connection refused>";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Gives the server time to read one part before the next is sent; without the pause the parts
    // could arrive together and the split would go untested.
    if (i > 0) std::this_thread::sleep_for(50ms);
    // MSG_NOSIGNAL: a server that closed early fails the row, not the program.
    EXPECT_EQ(::send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL), static_cast<ssize_t>(parts[i].size()))
        << "write " << i << ": " << errno_text(errno);
  }
  // Closes only the sending side: the server sees the end of the request at once, while its answer
  // can still be read. Without this a head cut short would end at the read timeout and log an
  // error.
  if (end_sending) ::shutdown(fd, SHUT_WR);
  std::string answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

// True once the server's port refuses connections: its thread has ended
// (after sending its event, if any).
bool wait_stopped(std::uint16_t port) {
  // Tries for about five seconds, 500 times 10 ms. A probe that does connect closes without
  // sending anything, which the server treats as an incomplete request: it logs nothing and keeps
  // listening, so probing does not disturb the result.
  for (int i = 0; i < 500; ++i) {
    int fd = connect_to(port);
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Replaces each occurrence; 6 is the length of "{port}". The digits put in contain no placeholder,
// so the loop ends.
std::string with_port(std::string text, std::uint16_t port) {
  for (std::size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, std::to_string(port));
  return text;
}

// The page must already have its port filled in. The placeholder has six characters and a port at
// most five digits, so a length taken earlier would be wrong.
std::string ok_answer(const std::string& page) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
}

// The expected script is written out here and not taken from the server code, so a change in the
// generated text shows up as a failure.
const std::string kScript =
    R"(<script>fetch("http://127.0.0.1:{port}/cb",{headers:{"Full-Url":window.location.href}})</script>)";
const std::string kLocalhostScript =
    R"(<script>fetch("http://localhost:{port}/cb",{headers:{"Full-Url":window.location.href}})</script>)";
const std::string kBuiltInPage = "<html><head>" + kScript + "</head><body>Please return to the app.</body></html>";

// Each entry in `fields` has to bring its own CR LF; the last "\r\n" is the empty line that ends
// the head.
std::string get(const std::string& target, const std::string& fields = "") {
  return "GET " + target + " HTTP/1.1\r\n" + fields + "\r\n";
}

std::string many_fields(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
  return out;
}

struct Event {
  std::string name;
  std::string payload;
};

// One conversation with a fresh server. `page`: the answer is a 200 with
// this page; otherwise it is exactly `raw` ("" = closed without an answer).
// A server that keeps listening must then still answer, and is cancelled.
struct Row {
  std::string name;
  json config;
  std::vector<std::string> parts;
  std::optional<std::string> page;
  std::string raw;
  // The server ends by itself after this conversation. Otherwise the test checks that it still
  // answers and then cancels it.
  bool stops = false;
  std::optional<Event> event;
  // Compared exactly and in order, with the log target in front, so a row that leaves this empty
  // requires that nothing is logged.
  std::vector<std::string> logs;
  bool end_sending = false;
  // Opens a silent connection before the real one, so the server has to give up on it first.
  bool idle_connection_first = false;
};

TEST(OauthLoopback, ConversationsWithTheCallbackServer) {
  LogCapture logs;
  auto app = make_app();
  // Makes the padded request 4048 bytes long. get() gives 29 bytes, of which the row drops the
  // final CR LF and keeps 27; the pad adds 4048 - 29 + 2 = 4021. The head never ends, so the
  // server answers only because its buffer is full.
  const std::string pad(4048 - get("/full", "X-Pad: ").size() + 2, 'a');
  // Taken from the URL parser itself, so the row checks that its error is passed on without fixing
  // the wording here.
  const std::string relative_error = url::Url::parse("/just/a/path").error();
  const std::vector<Row> rows = {
      {.name = "built-in page for any path", .config = nullptr, .parts = {get("/some/path?x=1")}, .page = kBuiltInPage},
      {.name = "Host localhost addresses localhost", .config = nullptr,
       .parts = {get("/", "Host: localhost:{port}\r\n")},
       .page = "<html><head>" + kLocalhostScript + "</head><body>Please return to the app.</body></html>"},
      {.name = "a later Host overrides an earlier one", .config = nullptr,
       .parts = {get("/", "Host: localhost\r\nHost: 127.0.0.1:{port}\r\n")}, .page = kBuiltInPage},
      {.name = "response with two head elements", .config = {{"response", "<head></head><p><head>"}},
       .parts = {get("/")}, .page = "<head>" + kScript + "</head><p><head>" + kScript},
      {.name = "response with a body element", .config = {{"response", "<body>Done</body>"}}, .parts = {get("/")},
       .page = "<head>" + kScript + "</head><body>Done</body>"},
      {.name = "response with neither", .config = {{"response", "Done"}}, .parts = {get("/")},
       .page = "<head>" + kScript + "</head>Done",
       .logs = {"plugin_oauth: `response` does not contain a body or head element. Prepending a head element..."}},
      {.name = "callback path without Full-Url", .config = nullptr, .parts = {get("/cb")}, .page = kBuiltInPage,
       .logs = {"plugin_oauth: Client fetched callback path but the request didn't contain the expected header."}},
      {.name = "Full-Url ends the server with the address as sent", .config = nullptr,
       .parts = {get("/cb", "Host: 127.0.0.1\r\nFull-Url: HTTP://LOCALHOST:{port}/cb/../x?a=%7e#t\r\n")},
       .stops = true, .event = Event{"oauth://url", "HTTP://LOCALHOST:{port}/cb/../x?a=%7e#t"}},
      {.name = "Full-Url that is not UTF-8", .config = nullptr, .parts = {get("/cb", "Full-Url: http://x/\xff\r\n")},
       .stops = true, .event = Event{"oauth://url", "http://x/\xEF\xBF\xBD"}},
      {.name = "Full-Url that is not an absolute URL", .config = nullptr,
       .parts = {get("/cb", "Full-Url: /just/a/path\r\n")}, .stops = true,
       .event = Event{"oauth://invalid-url", relative_error}},
      {.name = "empty Full-Url ends without an event", .config = nullptr, .parts = {get("/cb", "Full-Url:\r\n")},
       .stops = true},
      {.name = "Full-Url in other letter case is not it", .config = nullptr,
       .parts = {get("/cb", "full-url: http://x/\r\n")}, .page = kBuiltInPage,
       .logs = {"plugin_oauth: Client fetched callback path but the request didn't contain the expected header."}},
      {.name = "redirect", .config = {{"redirect_uri", "https://app.example/done?k=1"}},
       .parts = {get("/cb?code=7&state=x", "Host: localhost\r\n")},
       .raw = "HTTP/1.1 302 Found\r\nLocation: https://app.example/done?k=1\r\nContent-Length: 0\r\n\r\n",
       .stops = true, .event = Event{"oauth://url", "http://127.0.0.1:{port}/cb?code=7&state=x"}},
      {.name = "exit path", .config = nullptr, .parts = {get("/exit")}, .stops = true},
      {.name = "exit path before a redirect", .config = {{"redirect_uri", "https://app.example/"}},
       .parts = {get("/exit")}, .stops = true},
      {.name = "request split over several writes", .config = nullptr,
       .parts = {"GET /a HT", "TP/1.1\r\nHo", "st: x\r\n", "\r\n"}, .page = kBuiltInPage},
      {.name = "idle connection does not block the next", .config = nullptr, .parts = {get("/")},
       .page = kBuiltInPage,
       .logs = {"plugin_oauth: Error reading incoming connection: no complete request within 300 ms"},
       .idle_connection_first = true},
      {.name = "head that fills the buffer is taken as far as parsed", .config = nullptr,
       .parts = {get("/full", "X-Pad: ").substr(0, get("/full", "X-Pad: ").size() - 2) + pad}, .page = kBuiltInPage},
      {.name = "32 header fields", .config = nullptr, .parts = {get("/", many_fields(32))}, .page = kBuiltInPage},
      {.name = "33 header fields", .config = nullptr, .parts = {get("/", many_fields(33))}},
      {.name = "head cut short", .config = nullptr, .parts = {"GET / HTTP/1.1\r\nHost: x"}, .end_sending = true},
      {.name = "not HTTP", .config = nullptr, .parts = {"HELLO\r\n\r\n"}},
      {.name = "HTTP/2.0", .config = nullptr, .parts = {"GET / HTTP/2.0\r\n\r\n"}},
      {.name = "two spaces", .config = nullptr, .parts = {"GET  / HTTP/1.1\r\n\r\n"}},
      {.name = "bare line feeds", .config = nullptr, .parts = {"GET / HTTP/1.1\nHost: x\n\n"}},
      {.name = "field without a colon", .config = nullptr, .parts = {get("/", "Host\r\n")}},
      {.name = "space before the colon", .config = nullptr, .parts = {get("/", "Full-Url : http://x/\r\n")}},
      {.name = "zero byte in a field", .config = nullptr, .parts = {get("/", std::string("X: a\0b\r\n", 8))}},
      {.name = "folded field", .config = nullptr, .parts = {get("/", "X: a\r\n b\r\n")}},
      {.name = "connection closed at once", .config = nullptr, .parts = {}, .end_sending = true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The application and the log capture are shared by all rows, so whatever the previous row
    // left is dropped first.
    app->clear_emitted();
    logs.take();
    const std::uint16_t port = start(*app, row.config);
    ASSERT_NE(port, 0);
    // Connected before the conversation so that it is first in the queue; the server takes it up
    // and waits out its time limit before it reaches the real request.
    int idle = row.idle_connection_first ? connect_to(port) : -1;
    std::vector<std::string> parts;
    for (const auto& p : row.parts) parts.push_back(with_port(p, port));
    // Returns once the server has closed the connection. Lines about this request are logged
    // before that, so they can be collected right afterwards.
    const std::string answer = exchange(port, parts, row.end_sending);
    EXPECT_EQ(answer, row.page ? ok_answer(with_port(*row.page, port)) : row.raw);
    if (idle >= 0) {
      EXPECT_EQ(read_to_end(idle), "") << "the idle connection is closed unanswered";
      ::close(idle);
    }
    // Lines logged while handling the conversation, before the answer.
    std::vector<std::string> row_logs = logs.take();
    // The row's lines were taken before these extra requests, which may log as well: the response
    // with neither element produces its warning again for /again.
    if (!row.stops) {
      // A server with a redirect_uri would answer /again with a 302 and stop, so such a row must
      // be marked as stopping.
      ASSERT_FALSE(row.config.contains("redirect_uri"));
      // "HTTP/1.1 200 OK" has 15 characters; the page itself was already compared above.
      EXPECT_EQ(exchange(port, {get("/again")}).substr(0, 15), "HTTP/1.1 200 OK") << "still answers";
      auto cancelled = call(*app, "cancel", {{"port", port}});
      EXPECT_TRUE(cancelled.ok) << cancelled.value.dump();
      EXPECT_TRUE(cancelled.value.is_null());
    }
    // Needed before the events are read: the event is sent after the browser's connection closes
    // but before the listener does.
    ASSERT_TRUE(wait_stopped(port));
    // A stopping server may still log while it sends its event, so lines written after the answer
    // are added to the row's own.
    if (row.stops) {
      auto later = logs.take();
      row_logs.insert(row_logs.end(), later.begin(), later.end());
    }
    std::vector<std::string> expected_logs;
    for (const auto& l : row.logs) expected_logs.push_back(with_port(l, port));
    EXPECT_EQ(row_logs, expected_logs);
    const auto events = app->emitted();
    if (row.event) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].window, std::nullopt) << "sent to every web view";
      EXPECT_EQ(events[0].event, row.event->name);
      EXPECT_EQ(events[0].payload, json(with_port(row.event->payload, port)));
    } else {
      EXPECT_TRUE(events.empty()) << events.size() << " events, the first " << events[0].event;
    }
  }
}

// Each refusal must come back as an error reply containing the given text. An error for a control
// character names the first one found, as two hex digits. An empty ports list never reaches a
// bind, and 70000 is beyond the 65535 a port can hold.
TEST(OauthLoopback, StartAndCancelRefusals) {
  auto app = make_app();
  struct Case {
    std::string command;
    json args;
    std::string error_has;
  } cases[] = {
      {"start", {{"config", {{"redirect_uri", "https://x/\r\nSet-Cookie: a=b"}}}}, "control characters"},
      {"start", {{"config", {{"redirect_uri", "https://x/\n"}}}}, "0x0A"},
      {"start", {{"config", {{"redirect_uri", "https://x/\tb"}}}}, "0x09"},
      {"start", {{"config", {{"redirect_uri", "https://x/\x7f"}}}}, "0x7F"},
      {"start", {{"config", {{"ports", json::array()}}}}, "could not resolve to any addresses"},
      {"start", {{"config", "x"}}, "invalid args `config` for command `start`: invalid type: string"},
      {"start", {{"config", {{"ports", {70000}}}}}, "invalid args `config` for command `start`"},
      {"cancel", json::object(), "command cancel missing required key port"},
      {"cancel", {{"port", -1}}, "invalid args `port` for command `cancel`"},
      {"nothing", json::object(), "Command nothing not found"},
  };
  for (const auto& c : cases) {
    auto reply = call(*app, c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.args.dump();
    EXPECT_NE(reply.value.get<std::string>().find(c.error_has), std::string::npos)
        << c.args.dump() << ": " << reply.value.dump();
  }
  // A port with no server: the connection error; and a server once
  // cancelled is gone.
  const std::uint16_t port = start(*app, nullptr);
  // The cancel reply only says that the marker was sent, so the test waits for the port to close
  // before it cancels again.
  ASSERT_TRUE(call(*app, "cancel", {{"port", port}}).ok);
  ASSERT_TRUE(wait_stopped(port));
  auto again = call(*app, "cancel", {{"port", port}});
  EXPECT_FALSE(again.ok);
  // With the listener gone the second cancel fails while connecting, and that system error text is
  // the whole reply.
  EXPECT_EQ(again.value, json(errno_text(ECONNREFUSED)));
  // Neither the refused starts nor the cancelled server may have sent an event.
  EXPECT_TRUE(app->emitted().empty());
}

// Binds a loopback listener on a system-chosen port (to hold a port taken).
std::pair<int, std::uint16_t> hold_port() {
  // The caller owns the returned descriptor; the port stays taken until it is closed.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  // sin_port was left 0 for bind, so the port actually chosen has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

TEST(OauthLoopback, PortsListTakesTheFirstThatBinds) {
  auto app = make_app();
  auto [taken_fd, taken] = hold_port();
  auto [taken2_fd, taken2] = hold_port();
  // All three ports are held at the same time, so they are sure to differ. Closing the third then
  // gives a port number that was free a moment ago.
  auto [free_fd, free_port] = hold_port();
  ::close(free_fd);  // free again

  // The first port is in use and fails to bind, the second succeeds, and the third is not tried
  // because the loop stops at the first success.
  const std::uint16_t port = start(*app, {{"ports", {taken, free_port, taken2}}});
  EXPECT_EQ(port, free_port);
  ASSERT_TRUE(call(*app, "cancel", {{"port", port}}).ok);
  ASSERT_TRUE(wait_stopped(port));

  // With every port in use, the error of the last attempt is what the caller sees.
  auto all_taken = call(*app, "start", {{"config", {{"ports", {taken, taken2}}}}});
  EXPECT_FALSE(all_taken.ok);
  EXPECT_EQ(all_taken.value, json(errno_text(EADDRINUSE)));
  ::close(taken_fd);
  ::close(taken2_fd);
}

TEST(OauthLoopback, ResponseFromThePluginConfiguration) {
  auto app = make_app(json("<body>From the configuration</body>"));
  const std::uint16_t port = start(*app, nullptr);
  // The configured text has a body element but no head, so a head element with the script is
  // placed before it.
  EXPECT_EQ(exchange(port, {get("/")}),
            ok_answer(with_port("<head>" + kScript + "</head><body>From the configuration</body>", port)));
  // The page's own response wins over it.
  ASSERT_TRUE(call(*app, "cancel", {{"port", port}}).ok);
  // This response has a head element, so the script goes right behind the tag, and none of the
  // configured text may appear.
  const std::uint16_t own = start(*app, {{"response", "<head>"}});
  EXPECT_EQ(exchange(own, {get("/")}), ok_answer(with_port("<head>" + kScript, own)));
  ASSERT_TRUE(call(*app, "cancel", {{"port", own}}).ok);
}

// A server outlives the application that started it: its event then goes
// nowhere, and saying so is all it does.
TEST(OauthLoopback, ServerOutlivingTheApplicationSendsNothing) {
  // Declared before the application, so it is destroyed after it and can still collect lines while
  // the application shuts down.
  LogCapture logs;
  auto app = make_app();
  const std::uint16_t port = start(*app, nullptr);
  // The server thread shares ownership of the window, so the object it sends to still exists
  // although the application is gone.
  app.reset();
  // A request with the address header gets no answer, only a closed connection, so the expected
  // text is empty.
  EXPECT_EQ(exchange(port, {get("/cb", "Full-Url: http://127.0.0.1/cb?code=1\r\n")}), "");
  ASSERT_TRUE(wait_stopped(port));
  EXPECT_EQ(logs.take(),
            std::vector<std::string>{"plugin_oauth::plugin_impl: Error emitting oauth://url event: the application has ended"});
}

TEST(OauthConfig, BothJsonForms) {
  // Covers the object form and the array form. In the object form null counts as absent, unknown
  // keys are ignored and a repeated key is an error. The array form needs all three positions: two
  // elements fail in the reader, four in the check before it. Port 65536 is one more than uint16_t
  // can hold.
  struct Case {
    const char* text;
    const char* expected;  // "ports|response|redirect" with "-" for none, or "error: ..."
  } cases[] = {
      {R"({})", "-|-|-"},
      {R"({"ports":[1,2],"response":"r","redirect_uri":"u"})", "1,2|r|u"},
      {R"({"ports":null,"response":null,"redirect_uri":null,"other":5})", "-|-|-"},
      {R"({"response":"a","response":"b"})", "error: duplicate field `response`"},
      {R"([[3],"r",null])", "3|r|-"},
      {R"([null,null,null])", "-|-|-"},
      {R"([null,null])", "error: invalid length 2, expected struct OauthConfig with 3 elements"},
      {R"([null,null,null,null])", "error: invalid length 4, expected fewer elements in array"},
      {R"({"ports":[65536]})", "error: invalid value"},
      {R"({"response":5})", "error: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto config = oauth_config_from_text(c.text);
    std::string got;
    if (!config) {
      got = "error: " + config.error();
    } else {
      std::string ports = "-";
      if (config->ports) {
        ports.clear();
        // Joins the ports with commas: the separator is left out while the text is still empty, so
        // 1 and 2 give "1,2".
        for (auto p : *config->ports) ports += (ports.empty() ? "" : ",") + std::to_string(p);
      }
      got = ports + "|" + config->response.value_or("-") + "|" + config->redirect_uri.value_or("-");
    }
    // Only the beginning has to match, so an expected error may leave out the rest of the message,
    // such as a position.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.text << " gave " << got;
  }
}

TEST(HttpRequestParser, StatusesAndParts) {
  // Target and field count are checked for failed parses too, which pins down how much is kept:
  // the cut "GET /a" gives no target, while a request broken in its first field keeps the target
  // and counts 0 fields. The s suffix keeps zero bytes in the literals.
  struct Case {
    std::string bytes;
    HttpParse status;
    std::string target;
    std::size_t fields;
  } cases[] = {
      {"GET /a?b HTTP/1.1\r\nHost: h\r\nX:  v  \r\n\r\nbody", HttpParse::Complete, "/a?b", 2},
      {"POST * HTTP/1.0\r\n\r\n", HttpParse::Complete, "*", 0},
      {"GET /a HTTP/1.1\r\nHost: h\r\n", HttpParse::Partial, "/a", 1},
      {"GET /a", HttpParse::Partial, "", 0},
      {"", HttpParse::Partial, "", 0},
      {"GET /a HTTP/1.1\r\nHost: h\r\n\0\0\0"s, HttpParse::Invalid, "/a", 1},
      {"GET /a\0HTTP/1.1\r\n\r\n"s, HttpParse::Invalid, "", 0},
      {"GET /\x7f HTTP/1.1\r\n\r\n", HttpParse::Invalid, "", 0},
      {" GET / HTTP/1.1\r\n\r\n", HttpParse::Invalid, "", 0},
      {"GET / HTTP/1.1\r\nX: a\x01\r\n\r\n", HttpParse::Invalid, "/", 0},
      {"GET / HTTP/1.1\r\n" + many_fields(33) + "\r\n", HttpParse::TooManyHeaders, "/", 32},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    EXPECT_EQ(parse_http_request(c.bytes, r), c.status) << c.bytes;
    EXPECT_EQ(r.target, c.target) << c.bytes;
    EXPECT_EQ(r.header_count, c.fields) << c.bytes;
  }
  HttpRequest r;
  // Checks that only the outer spaces and tabs are removed: "  v w \t" becomes "v w". A field with
  // nothing after the colon is kept with an empty value, which the server relies on to end without
  // an event.
  ASSERT_EQ(parse_http_request("GET / HTTP/1.1\r\nX:  v w \t\r\nFull-Url:\r\n\r\n", r), HttpParse::Complete);
  EXPECT_EQ(r.headers[0].value, "v w");
  EXPECT_EQ(r.headers[1].name, "Full-Url");
  EXPECT_EQ(r.headers[1].value, "");
  EXPECT_EQ(r.minor_version, 1);
}

}  // namespace
}  // namespace vorn::plugin_oauth
