// Discovery events to the interface.

#include "media_client/discovery_events.hpp"

#include <nlohmann/json.hpp>
#include <type_traits>

#include "vorn/log/log.hpp"
#include "vorn/shell/core/app_handle.hpp"

namespace vorn::vorn_client_commands {
namespace {

const log::Logger kEventsLog("Vorn::vorn_client_commands");

using client::discovery::DiscoveryEvent;

// The name is a borrowed pointer; the string literals used below outlive every use of it.
struct NamedPayload {
  const char* name;
  nlohmann::ordered_json payload;
};

// Picks the interface's event name and JSON payload at compile time for each alternative of the
// event. The last branch takes whatever is not matched before it, so a new alternative added
// without its own branch would go out as "vorn:discovery_stopped".
NamedPayload event_payload(const DiscoveryEvent& event) {
  return std::visit(
      [](const auto& e) -> NamedPayload {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, DiscoveryEvent::Discovered>) {
          auto json = client::discovery::serialize_discovered_server(e.server);
          // A server that cannot be serialized is still announced, with a null payload instead of
          // an object.
          return {"vorn:server_discovered", json ? std::move(*json) : nlohmann::ordered_json(nullptr)};
        } else if constexpr (std::is_same_v<E, DiscoveryEvent::Removed>) {
          kEventsLog.warn("[trace] mDNS ServerRemoved id={} name={} — emitting vorn:server_removed", e.id, e.name);
          nlohmann::ordered_json j = nlohmann::ordered_json::object();
          j["id"] = e.id;
          j["name"] = e.name;
          return {"vorn:server_removed", std::move(j)};
        } else if constexpr (std::is_same_v<E, DiscoveryEvent::Started>) {
          // Started and stopped carry no data, so the interface gets an empty object here rather
          // than null.
          return {"vorn:discovery_started", nlohmann::ordered_json::object()};
        } else {
          return {"vorn:discovery_stopped", nlohmann::ordered_json::object()};
        }
      },
      event.value);
}

}  // namespace

void emit_discovery_event(shell::AppHandle& app, const DiscoveryEvent& event) {
  NamedPayload e = event_payload(event);
  auto sent = app.emit(e.name, e.payload);
  if (!sent) kEventsLog.warn("Failed to emit discovery event {}: {}", e.name, sent.error());
}

client::discovery::DiscoveryCallback discovery_event_emitter(shell::AppHandle& app) {
  // The callback holds this plain pointer and does not keep the application alive.
  shell::AppHandle* handle = &app;
  return [handle](const DiscoveryEvent& event) { emit_discovery_event(*handle, event); };
}

}  // namespace vorn::vorn_client_commands
