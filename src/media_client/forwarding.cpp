/*
 * Relays one session's events from a broadcast receiver to the interface in a task whose handle
 * sits in the client state. Starting stops the old task, subscribes, spawns the new one and swaps
 * its handle in. Whoever swaps a handle out aborts it, so of several overlapping starts the last
 * one stored keeps running.
 */
#include "media_client/forwarding.hpp"

#include <nlohmann/json.hpp>

#include "vorn/log/log.hpp"
#include "vorn/shell/core/app_handle.hpp"

namespace vorn::vorn_client_commands {

namespace {

const vorn::log::Logger kForwardLog("Vorn::vorn_client_commands");

std::optional<rt::TaskHandle> swap_forwarder(VornClientState& state, std::optional<rt::TaskHandle> next) {
  auto slot = state.forwarding.lock_ignoring_poison();  // a handle swap cannot leave it half done
  // The old handle goes back to the caller, which aborts it after the lock is released.
  return std::exchange(*slot, std::move(next));
}

}  // namespace

void stop_session_forwarding(VornClientState& state) {
  if (auto previous = swap_forwarder(state, std::nullopt)) previous->abort();
}

void start_session_forwarding(shell::AppHandle& app, VornClientState& state, const client::Connection& connection,
                              std::string source) {
  stop_session_forwarding(state);
  // Checked after the stop, so an empty source still ends the previous forwarder.
  if (source.empty()) {
    kForwardLog.warn("session event forwarding skipped: empty source");
    return;
  }
  auto runtime = state.client.runtime();
  if (!runtime || !*runtime) return;
  // Subscribing here rather than inside the task keeps events published before the task first
  // runs.
  client::EventReceiver events = connection.manager().subscribe_events();
  rt::TaskHandle task = (*runtime)->spawn("vorn-session-forwarder",
                                          forward_session_events(app, std::move(events), std::move(source)));
  // A forwarder stored by a call that overlapped this one is displaced.
  if (auto displaced = swap_forwarder(state, task)) displaced->abort();
}

rt::Awaitable<void> forward_session_events(shell::AppHandle& app, client::EventReceiver events, std::string source) {
  for (;;) {
    auto recv_op = events.recv();
    auto item = co_await std::move(recv_op);
    if (!item) {
      if (item.error().kind == rt::BroadcastRecvError::Kind::Lagged) {
        kForwardLog.warn("vorn:session_event forwarding lagged by {} messages", item.error().lost);
        // Lagging is not fatal: the lost events are skipped and the loop goes on with the next one
        // received.
        continue;
      }
      co_return;  // the session's channel closed
    }
    // Read before the item is moved into the event below; the task ends only after the disconnect
    // has been emitted, even if that emit failed.
    const bool disconnected = std::holds_alternative<client::Disconnected>(*item);
    client::SessionEvent event{.source = source, .event = std::move(*item)};
    if (auto sent = app.emit("vorn:session_event", client::to_json(event)); !sent)
      kForwardLog.warn("Failed to emit vorn:session_event: {}", sent.error());
    if (disconnected) co_return;
  }
}

}  // namespace vorn::vorn_client_commands
