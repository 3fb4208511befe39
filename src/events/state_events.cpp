#include "events/state_events.hpp"
#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

#include "downloads/queue/download_queue.hpp"
#include "downloads/download_registry.hpp"
#include "vorn/queue_host/host.hpp"
#include "vorn/shell/core/app_handle.hpp"

namespace vorn::events {
namespace {

using Json = nlohmann::ordered_json;

// The text of the member `name` of an object, or "" when it has none.
std::string state_text_member(const Json& value, const char* name) {
  if (!value.is_object()) return {};
  auto it = value.find(name);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One state per value of the member `name` (a session, a queue item, an
// update transaction).
shell::CoalesceRules::KeyOf keyed_by(const char* name) {
  return [name](const Json& payload) -> std::optional<std::string> {
    if (!payload.is_object() || !payload.contains(name)) return std::nullopt;
    return state_text_member(payload, name);
  };
}

// One state for the whole event.
std::optional<std::string> single_state(const Json&) { return std::string(); }

// The server events that report how far a piece of work has come; each
// replaces the one before it for the same subject.
constexpr std::array<std::string_view, 4> kProgressKinds = {"scanProgress", "analysisProgress", "trickplayProgress",
                                                            "ffmpegDownload"};

struct StateEvent {
  std::string_view event;
  shell::CoalesceRules::KeyOf (*key_of)();
};

const StateEvent kStateEvents[] = {
    {downloads::kSessionProgress, [] { return keyed_by("sessionId"); }},
    {download_queue::kQueueItemUpdated, [] { return keyed_by("queueItemId"); }},
    {"plugin:download_progress", [] { return shell::CoalesceRules::KeyOf(single_state); }},
    {"vorn:session_event", [] { return shell::CoalesceRules::KeyOf(session_event_state_key); }},
    {queue_host::kSnapshotEvent, [] { return shell::CoalesceRules::KeyOf(single_state); }},
};

}  // namespace

std::optional<std::string> session_event_state_key(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto event = payload.find("event");
  if (event == payload.end() || !event->is_object()) return std::nullopt;
  auto server = event->find("server");
  if (server == event->end() || !server->is_object()) return std::nullopt;
  const std::string kind = state_text_member(*server, "type");
  bool progress = false;
  for (auto k : kProgressKinds) progress = progress || kind == k;
  if (!progress) return std::nullopt;
  // Apart by a byte none of these texts can hold unescaped in a key.
  std::string key = state_text_member(payload, "source");
  for (const char* member : {"libraryId", "mediaId", "trackId"}) key.append("\n").append(state_text_member(*server, member));
  return key.append("\n").append(kind);
}

void add_state_event_rules(shell::CoalesceRules& rules) {
  for (const auto& e : kStateEvents) rules.add(std::string(e.event), e.key_of());
}

void coalesce_state_events(shell::AppHandle& app) {
  if (auto rules = app.try_state<shell::CoalesceRules>()) add_state_event_rules(*rules);
}

}  // namespace vorn::events
