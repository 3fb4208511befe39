#include "vorn/client/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "vorn/log/log.hpp"
#include "vorn/net/websocket.hpp"

namespace vorn::client {

namespace asio = boost::asio;

namespace {

const vorn::log::Logger kListenerLog("vorn_client::connection");

enum class Wake { Message, StopChanged, StopGone };

// At most `limit` bytes of `text`, cut before a UTF-8 sequence that does not
// fit, with "…" when cut.
std::string shortened(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

rt::Awaitable<void> read_into(net::WebSocket& ws, net::WsMessage& out) {
  auto op = ws.recv();
  out = co_await std::move(op);
}

rt::Awaitable<void> watch_stop(rt::WatchReceiver<bool>& stop, bool& gone) {
  auto op = stop.changed();
  auto changed = co_await std::move(op);
  gone = !changed;
}

// Waits for whichever comes first: the next message or a change of the stop
// signal. The other wait is cancelled and has unwound when this returns.
rt::Awaitable<Wake> next_wake(net::WebSocket& ws, rt::WatchReceiver<bool>& stop, net::WsMessage& message) {
  // A message that has arrived already, while the stop signal is unchanged,
  // is taken at once: racing the two waits costs two tasks and a cancelled
  // wait per message, which a server's burst of events paid for every one.
  if (!stop.is_closed() && !stop.has_changed()) {
    if (auto ready = ws.try_recv()) {
      message = std::move(*ready);
      co_return Wake::Message;
    }
  }
  auto ex = co_await asio::this_coro::executor;
  bool gone = false;
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, read_into(ws, message), asio::deferred),
                                                       asio::co_spawn(ex, watch_stop(stop, gone), asio::deferred));
  auto both = group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
  auto [order, read_error, watch_error] = co_await std::move(both);
  if (order[0] == 0 && !read_error) co_return Wake::Message;
  if (!watch_error) co_return gone ? Wake::StopGone : Wake::StopChanged;
  if (!read_error) co_return Wake::Message;  // the message came as the signal's wait was cancelled
  std::rethrow_exception(read_error);        // both cancelled: the task itself is being stopped
}

// Reads until the stream is lost or the listener is to stop; true when the
// loss is to be told (no "shutdown" from the server, no stop signal).
rt::Awaitable<bool> read_events(net::WebSocket& ws, const std::string& url, EventSender& events,
                                rt::WatchReceiver<bool>& stop) {
  bool shutdown_seen = false;
  UnrecognizedMessages unrecognized;
  struct EndRun {
    UnrecognizedMessages& messages;
    ~EndRun() { messages.end_run(); }
  } end_run{unrecognized};
  for (;;) {
    net::WsMessage message;
    auto wake_op = next_wake(ws, stop, message);
    const Wake wake = co_await std::move(wake_op);
    switch (wake) {
      case Wake::StopGone:
        kListenerLog.info("WebSocket sender dropped; exiting listener for {}", url);
        co_return false;
      case Wake::StopChanged:
        if (stop.borrow()) {
          kListenerLog.info("WebSocket listener received shutdown signal for {}", url);
          co_return false;
        }
        continue;
      case Wake::Message:
        break;
    }
    switch (message.kind) {
      case net::WsMessage::Kind::Text: {
        auto event = deserialize_server_event(message.data);
        if (!event) {
          unrecognized.saw(event.error(), message.data);
          continue;
        }
        kListenerLog.debug("Received server event: {}", debug_text(*event));
        // The server says it leaves: the close that follows is no loss to tell.
        if (std::holds_alternative<Shutdown>(*event)) shutdown_seen = true;
        (void)events.send(SessionEventKind(std::move(*event)));  // no subscriber is no fault
        continue;
      }
      case net::WsMessage::Kind::Binary:
        continue;
      case net::WsMessage::Kind::Skipped:
        kListenerLog.warn("WebSocket message of {} bytes skipped: over the limit of {} bytes", message.length,
                          kMaxEventMessageBytes);
        continue;
      case net::WsMessage::Kind::Closed:
        kListenerLog.warn("WebSocket stream ended for {}", url);
        co_return !shutdown_seen;
      case net::WsMessage::Kind::Error:
        kListenerLog.error("WebSocket error: {}", message.data);
        co_return !shutdown_seen;
    }
  }
}

}  // namespace

void UnrecognizedMessages::saw(std::string_view error, std::string_view message) {
  std::string shown_error = shortened(error, kErrorBytes);
  if (count_ > 0 && shown_error == error_) {
    if (++count_ == next_report_) {
      kListenerLog.warn("Unrecognized WS message ({}) repeated {} times", error_, count_);
      reported_ = count_;
      next_report_ *= 10;
    }
    return;
  }
  end_run();
  error_ = std::move(shown_error);
  count_ = 1;
  reported_ = 1;
  next_report_ = 10;
  kListenerLog.warn("Unrecognized WS message ({}): {} ({} bytes)", error_, shortened(message, kPrefixBytes),
                    message.size());
}

void UnrecognizedMessages::end_run() {
  if (count_ > reported_) kListenerLog.warn("Unrecognized WS message ({}) repeated {} times", error_, count_);
  count_ = 0;
  reported_ = 0;
}

rt::Awaitable<void> run_websocket_listener(std::string ws_url, EventSender events, rt::WatchReceiver<bool> stop,
                                           std::optional<tls::TlsConfig> tls) {
  for (;;) {
    if (stop.borrow()) {
      kListenerLog.info("WebSocket listener stopping for {}", ws_url);
      co_return;
    }
    kListenerLog.info("Attempting WebSocket connection to {}", ws_url);
    net::WsSettings settings;
    settings.connect_limit = kConnectLimit.get();
    settings.handshake_deadline = kRequestDeadline.get();
    // The client sends nothing on this stream, so only the kernel's probes
    // can tell a server that vanished without closing from a quiet one.
    auto whole_seconds = [](std::chrono::milliseconds ms) {
      return std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(ms));
    };
    settings.keepalive = net::WsSettings::KeepAlive{whole_seconds(kKeepAliveIdle.get()),
                                                    whole_seconds(kKeepAliveInterval.get()), kKeepAliveProbes};
    settings.max_message_bytes = kMaxEventMessageBytes;
    auto connect_op = net::connect_websocket(ws_url, tls, settings);
    auto ws = co_await std::move(connect_op);
    if (!ws) {
      kListenerLog.error("WebSocket connection failed: {}", ws.error().text);
      if (ws.error().text.find("invalid authority") != std::string::npos ||
          ws.error().text.find("invalid format") != std::string::npos)
        kListenerLog.error("Hint: If connecting to IPv6 address, ensure it includes zone ID (e.g., fe80::1234%en0)");
    } else {
      kListenerLog.info("WebSocket connected to {}", ws_url);
      auto read_op = read_events(*ws, ws_url, events, stop);
      const bool tell_loss = co_await std::move(read_op);
      kListenerLog.warn("WebSocket disconnected from {}", ws_url);
      if (tell_loss) (void)events.send(SessionEventKind(Disconnected{}));
      auto close_op = ws->close();
      co_await std::move(close_op);
    }
    if (stop.borrow()) {
      kListenerLog.info("WebSocket listener exiting for {}", ws_url);
      co_return;
    }
    if (stop.is_closed()) {
      kListenerLog.info("WebSocket listener exiting (channel closed) for {}", ws_url);
      co_return;
    }
    kListenerLog.info("Reconnecting WebSocket in 5 seconds...");
    auto pause = rt::sleep_for(kReconnectDelay.get());
    co_await std::move(pause);
  }
}

}  // namespace vorn::client
