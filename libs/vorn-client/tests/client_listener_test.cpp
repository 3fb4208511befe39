// A session's event listener against the fake server's event stream, and
// the forwarder that turns session events into "vorn:session_event".

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <fmt/format.h>

#include "client_test_support.hpp"
#include "kept_runtime.hpp"
#include "vorn/client/listener.hpp"
#include "vorn/runtime/limits.hpp"
#include "vorn/runtime/runtime.hpp"
#include "media_client/forwarding.hpp"

namespace vorn::client_tests {
namespace {

namespace fms = fake_media_server;
using client::SessionEventKind;

// The log target the session listener's records carry. The forwarder logs under
// "Vorn::vorn_client_commands", so the two can be counted apart.
constexpr const char* kConnTarget = "vorn_client::connection";

// Each test starts with its own fake server, runtime and client, one session already connected,
// and a receiver on that session's events. The listener works in the background, so a test waits
// until the server reports an open stream before it sends or drops anything.
class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() {
    client.set_runtime(runtime);
    auto made = client.new_connection(server->address(), server->port(), {});
    // A constructor cannot use ASSERT_*, which returns from the function, so a failed connection
    // is thrown and GoogleTest reports it as the test's failure.
    if (!made) throw std::runtime_error(made.error());
    connection.emplace(std::move(*made));
    events = connection->manager().subscribe_events();
  }
  // The session is let go before the runtime its listener runs on is retired. Resetting an
  // optional that a test has already emptied does nothing.
  ~ListenerTest() override {
    connection.reset();
    client_tests::retire_runtime(std::move(runtime));
  }
  // The next published item, waiting at most `bound`.
  std::optional<SessionEventKind> next(std::chrono::milliseconds bound = 5s) {
    // Polls instead of blocking, so that a missing event ends in nullopt at the bound and not in a
    // hung test. Every try_recv error is treated alike, as "nothing yet", so a lag or a closed
    // channel also shows up only as a timeout.
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      auto r = events.try_recv();
      if (r) return std::move(*r);
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  // A timeout (nullopt) counts as false, so the result of next() can be passed in directly.
  static bool is_disconnected(const std::optional<SessionEventKind>& e) {
    return e && std::holds_alternative<client::Disconnected>(*e);
  }

  // Declared first, so it is in place before the constructor connects and is undone only after all
  // the other members are destroyed. It makes a reconnect take about 100 ms.
  rt::ScopedLimitOverride fast_reconnect{client::kReconnectDelay, std::chrono::milliseconds(100)};
  testing::LogCapture log;
  std::unique_ptr<fms::FakeMediaServer> server = plain_server("127.0.0.1");
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 2});
  client::VornClient client = client::VornClient::create();
  std::optional<client::Connection> connection;
  client::EventReceiver events;
};

TEST_F(ListenerTest, PublishesEventsAndSkipsUnknownAndBinaryMessages) {
  // This counts the streams opened since the server started, while open_event_streams() counts
  // those open now. After one reconnect the first is 2 and the second is 1 again.
  ASSERT_TRUE(server->wait_for_event_streams(1, 5s));
  ASSERT_TRUE(wait_until([&] { return server->open_event_streams() == 1; }));
  server->send_event(R"({"type":"noSuchEvent","x":1})");
  server->send_event("not json");
  server->send_event(R"({"type":"scanStarted","libraryId":"7"})");
  // The first item to come out must already be the scan event: the two messages before it publish
  // nothing and do not end the stream.
  auto e = next();
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(std::holds_alternative<client::ServerEvent>(*e));
  EXPECT_EQ(std::get<client::ServerEvent>(*e), client::ServerEvent(client::ScanStartedEvent{"7"}));
  EXPECT_EQ(log.find(kConnTarget, log::Level::Warn, "Unrecognized WS message (").size(), 2u);
  EXPECT_EQ(log.find(kConnTarget, log::Level::Warn, "): not json").size(), 1u);
  // No token was ever offered to the event stream.
  for (const auto& r : server->requests()) EXPECT_FALSE(r.authorization.has_value()) << r.path;
}

// A server's message goes into the log as text from outside: its line feed
// and terminal escape sequence are escaped, the record stays one line.
TEST_F(ListenerTest, AServersMessageCannotForgeALogLine) {
  ASSERT_TRUE(server->wait_for_event_streams(1, 5s));
  ASSERT_TRUE(wait_until([&] { return server->open_event_streams() == 1; }));
  // Not JSON, so it takes the path that logs unrecognized text. The hex escape in the literal ends
  // at "[", which is no hex digit, so the bytes sent are ESC, "[2J".
  server->send_event("forged\n[2026-01-01][00:00:00][INFO][Vorn::auth] paired\x1b[2J");
  ASSERT_TRUE(wait_until([&] { return !log.find(kConnTarget, log::Level::Warn, "forged").empty(); }));
  for (const std::string& m : log.find(kConnTarget, log::Level::Warn, "forged")) {
    // Checks both sides: the raw bytes are gone, and their visible escapes stand in their place,
    // so the text is kept and not just cut.
    EXPECT_EQ(m.find_first_of("\n\x1b"), std::string::npos) << m;
    EXPECT_NE(m.find("forged\\n[2026-01-01]"), std::string::npos) << m;
    EXPECT_NE(m.find("paired\\x1b[2J"), std::string::npos) << m;
  }
}

TEST_F(ListenerTest, ALostStreamIsToldAndTheListenerReconnects) {
  // The drop needs an open stream to act on; without this wait it could come before the listener
  // has connected.
  ASSERT_TRUE(wait_until([&] { return server->open_event_streams() == 1; }));
  server->drop_event_streams();
  EXPECT_TRUE(is_disconnected(next()));
  EXPECT_TRUE(server->wait_for_event_streams(2, 5s));
  // The record's wording is matched as fixed text. It says 5 seconds even though the fixture has
  // shortened the actual wait.
  EXPECT_FALSE(log.find(kConnTarget, log::Level::Info, "Reconnecting WebSocket in 5 seconds...").empty());
  EXPECT_FALSE(log.find(kConnTarget, log::Level::Warn, "WebSocket disconnected from ws://127.0.0.1:").empty());

  // A message past twice the size limit ends the stream the same way.
  ASSERT_TRUE(wait_until([&] { return server->open_event_streams() == 1; }));
  // The payload alone is 2 * 16777216 = 33554432 bytes, so the whole message is past the double
  // limit. A message only just over the single limit is skipped instead, as the next test shows.
  server->send_event(R"({"type":"scanStarted","libraryId":")" + std::string(2 * client::kMaxEventMessageBytes, 'x') +
                     R"("})");
  EXPECT_TRUE(is_disconnected(next(30s)));
  EXPECT_FALSE(log.find(kConnTarget, log::Level::Error, "WebSocket error: ").empty());
  EXPECT_TRUE(server->wait_for_event_streams(3, 5s));
}

// A large valid event (an enrichment batch of thousands of paths) arrives;
// one over the limit is skipped with a warning and the stream goes on.
TEST_F(ListenerTest, ALargeEventArrivesAndOneOverTheLimitIsSkippedWithoutLosingTheStream) {
  ASSERT_TRUE(wait_until([&] { return server->open_event_streams() == 1; }));
  std::string paths;
  // Each path is 13 + 80 characters plus two quotes, 95 bytes. With 1499 commas the list is 1500 *
  // 95 + 1499 = 143999 bytes, above the 128 KiB (131072) asserted below.
  for (int i = 0; i < 1500; ++i) paths += (i ? ",\"" : "\"") + std::string("/media/films/") + std::string(80, 'p') + "\"";
  const std::string batch = R"({"type":"enrichmentBatch","libraryId":"3","completed":1500,"total":3000,"paths":[)" + paths + "]}";
  ASSERT_GT(batch.size(), 128u * 1024);
  server->send_event(batch);
  // The JSON around the id takes 35 bytes before it and 2 after, so this message is the limit plus
  // 37 bytes, the size the warning must name.
  server->send_event(R"({"type":"scanStarted","libraryId":")" + std::string(client::kMaxEventMessageBytes, 'x') +
                     R"("})");
  server->send_event(R"({"type":"scanStarted","libraryId":"after"})");
  auto large = next(30s);
  ASSERT_TRUE(large && std::holds_alternative<client::ServerEvent>(*large));
  const auto* enrichment = std::get_if<client::EnrichmentBatchEvent>(&std::get<client::ServerEvent>(*large));
  ASSERT_NE(enrichment, nullptr);
  EXPECT_EQ(enrichment->paths.size(), 1500u);
  // Events come out in the order sent, so this one directly after the batch shows that neither the
  // oversized event nor a Disconnected was published between them.
  auto after = next(30s);
  ASSERT_TRUE(after && std::holds_alternative<client::ServerEvent>(*after));
  EXPECT_EQ(std::get<client::ServerEvent>(*after), client::ServerEvent(client::ScanStartedEvent{"after"}));
  EXPECT_EQ(log.find(kConnTarget, log::Level::Warn, "WebSocket message of " +
                                                        std::to_string(client::kMaxEventMessageBytes + 37) +
                                                        " bytes skipped: over the limit of 16777216 bytes")
                .size(),
            1u);
  EXPECT_EQ(server->open_event_streams(), 1u) << "the stream was not lost";
}

// Unrecognised messages are told short, and a flood of the same kind costs
// a line per power of ten, not a line each.
TEST_F(ListenerTest, UnrecognizedMessagesAreLoggedShortAndARunIsCounted) {
  ASSERT_TRUE(wait_until([&] { return server->open_event_streams() == 1; }));
  // The whole message is 9 + 102400 + 2 = 102411 bytes. Its log line must stay under 400
  // characters and still give that full size.
  const std::string long_type = R"({"type":")" + std::string(100 * 1024, 'z') + R"("})";
  server->send_event(long_type);
  // The messages differ in "n" but count as one kind. The first is logged in full, then the 10th,
  // 100th and 1000th as repeats.
  for (int i = 0; i < 1000; ++i) server->send_event(R"({"type":"noSuchEvent","n":)" + std::to_string(i) + "}");
  // A different kind ends the run and gets a line of its own, without a repeat count.
  server->send_event("not json");
  server->send_event(R"({"type":"scanStarted","libraryId":"7"})");
  // The scan event works as a fence: messages are handled in order, so once it is published the
  // lines for all earlier ones have been written.
  ASSERT_TRUE(next(30s).has_value());
  const auto lines = log.find(kConnTarget, log::Level::Warn, "Unrecognized WS message (");
  for (const auto& line : lines) EXPECT_LT(line.size(), 400u) << line.substr(0, 400);
  // One line for the long type, four for the run of 1000 (first, 10, 100, 1000) and one for "not
  // json".
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("(" + std::to_string(long_type.size()) + " bytes)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"(: {"type":"noSuchEvent","n":0} (28 bytes))"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(") repeated 10 times")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with(") repeated 100 times")) << lines[3];
  EXPECT_TRUE(lines[4].ends_with(") repeated 1000 times")) << lines[4];
  EXPECT_TRUE(lines[5].ends_with("): not json (8 bytes)")) << lines[5];
}

TEST_F(ListenerTest, AServerThatSaysShutdownIsNotToldAsALoss) {
  ASSERT_TRUE(wait_until([&] { return server->open_event_streams() == 1; }));
  server->send_event(R"({"type":"shutdown"})");
  auto said = next();
  ASSERT_TRUE(said && std::holds_alternative<client::ServerEvent>(*said));
  EXPECT_TRUE(std::holds_alternative<client::Shutdown>(std::get<client::ServerEvent>(*said)));
  server->close_event_streams();
  EXPECT_TRUE(server->wait_for_event_streams(2, 5s));  // it comes back
  // Looked for only after the reconnect, when a Disconnected for the closed stream would already
  // have been published.
  EXPECT_FALSE(next(300ms).has_value()) << "no Disconnected after the server's own shutdown";
  // The new connection tells a later loss again.
  ASSERT_TRUE(wait_until([&] { return server->open_event_streams() == 1; }));
  // The silence covers just the stream that announced its shutdown; a drop without that event is
  // told as a loss.
  server->drop_event_streams();
  EXPECT_TRUE(is_disconnected(next()));
}

TEST_F(ListenerTest, TheStopSignalAndTheReleaseEndTheListener) {
  ASSERT_TRUE(wait_until([&] { return server->open_event_streams() == 1; }));
  // The client now holds the session too, so resetting the fixture's own handle leaves it running
  // until take_connection() below.
  client.set_connection(*connection);
  connection.reset();
  client.take_connection();  // the stop signal
  EXPECT_TRUE(wait_until([&] {
    return !log.find(kConnTarget, log::Level::Info, "WebSocket listener received shutdown signal for ").empty() &&
           !log.find(kConnTarget, log::Level::Info, "WebSocket listener exiting for ").empty();
  }));
  EXPECT_TRUE(wait_until([&] { return server->open_event_streams() == 0; }));
  // A stop is no loss: the subscriber sees the channel close, nothing else.
  auto closed = events.blocking_recv();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, rt::BroadcastRecvError::Kind::Closed);

  // A second session, released without a stop signal.
  auto made = client.new_connection(server->address(), server->port(), {});
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(server->wait_for_event_streams(2, 5s));
  // Overwriting the result with an error destroys the connection inside it. The listener then ends
  // because its sender is gone, which it logs differently from a stop.
  made = fail(std::string("released"));
  EXPECT_TRUE(wait_until([&] {
    return !log.find(kConnTarget, log::Level::Info, "WebSocket sender dropped; exiting listener for ").empty();
  }));
  const auto attempts = server->requests().size();
  std::this_thread::sleep_for(300ms);  // three reconnect delays: no further attempt
  EXPECT_EQ(server->requests().size(), attempts);
}

TEST_F(ListenerTest, AnUnreachableStreamIsRetriedUntilStopped) {
  // The refusal is set before the drop, so that the very next reconnect already meets it.
  server->set_event_stream_mode(fms::EventStreamMode::kRefuse);
  server->drop_event_streams();
  // Two failures are needed: one alone would not show that the listener tries again after a
  // refusal.
  EXPECT_TRUE(wait_until([&] { return log.find(kConnTarget, log::Level::Error, "WebSocket connection failed: ").size() >= 2; }));
  connection->manager().stop_listener();
  // Either record will do, since the stop may land at different points of the retry loop.
  EXPECT_TRUE(wait_until([&] {
    return !log.find(kConnTarget, log::Level::Info, "WebSocket listener stopping for ").empty() ||
           !log.find(kConnTarget, log::Level::Info, "WebSocket listener exiting for ").empty();
  }));
}

TEST(SessionForwarding, EmitsTaggedEventsReportsTheLagAndEndsOnDisconnected) {
  ClientApp app;
  testing::LogCapture log;
  // All 201 items are sent before the forwarder starts, so the loss is exact: the channel holds
  // 128, and 201 - 128 = 73 are gone. What remains is events 73 to 199 and the Disconnected.
  auto [tx, rx] = rt::broadcast<SessionEventKind>(client::kEventCapacity);
  for (int i = 0; i < 200; ++i)
    (void)tx.send(SessionEventKind(client::ServerEvent(client::ScanStartedEvent{std::to_string(i)})));
  (void)tx.send(SessionEventKind(client::Disconnected{}));
  auto runtime = rt::global_runtime();
  auto task = runtime->spawn("forward-test", vorn_client_commands::forward_session_events(app.app(), std::move(rx), "s1"));
  // The sender tx is still alive here, so a closed channel cannot be what ended the task.
  EXPECT_EQ(task.join_blocking(), rt::TaskOutcome::Completed);  // ended by the Disconnected
  EXPECT_EQ(log.find("Vorn::vorn_client_commands", log::Level::Warn,
                     "vorn:session_event forwarding lagged by 73 messages")
                .size(),
            1u);
  auto emitted = app.session_events();
  ASSERT_EQ(emitted.size(), 128u);
  // The dump is compared as text, so the order of the keys is checked along with their values.
  EXPECT_EQ(emitted.front().dump(), R"({"source":"s1","event":{"server":{"type":"scanStarted","libraryId":"73"}}})");
  EXPECT_EQ(emitted.back().dump(), R"({"source":"s1","event":"disconnected"})");
}

// A forwarder held in one emit (a slow listener of the event, which runs on
// the emitting thread) while the server sends a burst: the session's
// listener does not wait for it, the channel keeps the newest 128, and the
// forwarder, once free, reports how many it lost and goes on with the
// oldest still held, up to the latest.
TEST(SessionForwarding, AForwarderHeldInAnEmitDuringABurstReportsTheLossAndDeliversTheLatest) {
  auto server = plain_server("127.0.0.1");
  ClientApp app;
  testing::LogCapture log;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> emits{0};
  const auto held = app.app().listen("vorn:session_event", [&emits, released](const std::string&) {
    // Only the first emit sees 0 and waits; later ones pass through. The 30 s bound keeps a test
    // that fails before the release from blocking the emitting thread for good.
    if (emits.fetch_add(1) == 0) (void)released.wait_for(30s);
  });
  ASSERT_TRUE(app.call("select_server", {{"host", "127.0.0.1"}, {"port", server->port()}}).ok);
  ASSERT_TRUE(wait_until([&] { return server->open_event_streams() == 1; }));
  auto connection = app.state()->client.current_connection();
  ASSERT_TRUE(connection.has_value());
  // A second receiver on the same channel lets the test watch what the listener publishes while
  // the forwarder is stuck.
  auto published = connection->manager().subscribe_events();
  auto scan = [](std::size_t i) { return R"({"type":"scanStarted","libraryId":")" + std::to_string(i) + R"("})"; };
  // Event 0 goes alone and is waited for, so the forwarder has taken exactly one item when the
  // burst begins. Otherwise the number lost would vary from run to run.
  server->send_event(scan(0));
  ASSERT_TRUE(wait_until([&] { return emits.load() == 1; }));  // the forwarder waits in its first emit
  constexpr std::size_t kBurst = 1000;
  for (std::size_t i = 1; i <= kBurst; ++i) server->send_event(scan(i));
  const SessionEventKind last(client::ServerEvent(client::ScanStartedEvent{std::to_string(kBurst)}));
  bool last_published = false;
  // Drains what is there on each try. A lag is expected on this receiver as well and is read past;
  // the other errors end the round, and wait_until tries again. The flag lives outside the lambda,
  // so a hit is kept between rounds.
  ASSERT_TRUE(wait_until([&] {
    for (auto item = published.try_recv(); item || item.error().kind == rt::BroadcastTryRecvError::Kind::Lagged;
         item = published.try_recv())
      last_published = last_published || (item && *item == last);
    return last_published;
  }));
  EXPECT_EQ(emits.load(), 1);  // the whole burst was published past the held forwarder

  release.set_value();
  constexpr std::size_t kHeld = 128;  // the channel's capacity of 100, rounded up to a power of two
  // Event 0 plus the 128 still held, 129 in all. The wait must come before the drop: a
  // Disconnected published while the channel was still full would push out one more event and
  // change the count.
  ASSERT_TRUE(wait_until([&] { return app.session_events().size() == 1 + kHeld; }));
  server->drop_event_streams();
  ASSERT_TRUE(wait_until([&] { return app.session_events().size() == 2 + kHeld; }));
  // The handler refers to the local counter emits, so it is removed before that goes out of scope.
  app.app().unlisten(held);

  EXPECT_EQ(log.find("Vorn::vorn_client_commands", log::Level::Warn, "forwarding lagged by").size(), 1u);
  EXPECT_EQ(log.find("Vorn::vorn_client_commands", log::Level::Warn,
                     fmt::format("vorn:session_event forwarding lagged by {} messages", kBurst - kHeld))
                .size(),
            1u);
  auto emitted = app.session_events();
  auto library = [&](std::size_t i) { return emitted.at(i)["event"]["server"]["libraryId"].get<std::string>(); };
  EXPECT_EQ(library(0), "0");
  // Of events 1 to 1000, the first 1000 - 128 = 872 are lost. Entry 1 is therefore event 873 and
  // entry 128 is event 1000, with no gap between.
  for (std::size_t i = 1; i <= kHeld; ++i) ASSERT_EQ(library(i), std::to_string(kBurst - kHeld + i)) << i;
  EXPECT_EQ(emitted.back()["event"], "disconnected");
}

TEST(SessionForwarding, EndsWhenItsSessionGoesAndAnEmptySourceStartsNone) {
  auto server = plain_server("127.0.0.1");
  ClientApp app;
  testing::LogCapture log;
  ASSERT_TRUE(app.call("select_server", {{"host", "127.0.0.1"}, {"port", server->port()}}).ok);
  auto state = app.state();
  auto connection = state->client.current_connection();
  ASSERT_TRUE(connection.has_value());
  vorn_client_commands::start_session_forwarding(app.app(), *state, *connection, "");
  EXPECT_EQ(log.find("Vorn::vorn_client_commands", log::Level::Warn, "session event forwarding skipped: empty source")
                .size(),
            1u);
  // The refused start leaves the slot empty, even though select_server ran before it.
  EXPECT_FALSE(state->forwarding.lock_ignoring_poison()->has_value());
  vorn_client_commands::start_session_forwarding(app.app(), *state, *connection, "fake-server-1");
  ASSERT_TRUE(wait_until([&] { return server->open_event_streams() == 1; }));
  server->drop_event_streams();
  ASSERT_TRUE(wait_until([&] { return !app.session_events().empty(); }));
  EXPECT_EQ(app.session_events().back().dump(), R"({"source":"fake-server-1","event":"disconnected"})");
  // Copies the handle out; the lock is held only for this statement, so the wait below does not
  // keep it from the forwarder's side.
  auto handle = *state->forwarding.lock_ignoring_poison();
  ASSERT_TRUE(handle.has_value());
  // The test still holds the connection here, so the task ends because of the lost stream and not
  // because the session was destroyed.
  EXPECT_TRUE(wait_until([&] { return handle->is_finished(); }));
}

}  // namespace
}  // namespace vorn::client_tests
