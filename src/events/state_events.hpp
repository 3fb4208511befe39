#pragma once
// The program's events that carry state: of such events waiting for a page
// that is behind, only the latest per key is sent (see
// vorn/shell/core/page_outbox.hpp). Each is a full state, not a change: a
// download session's progress, a queue item's record, the playback queue's
// snapshot, a package download's progress, and the progress kinds of a
// media server's events. An update's progress is not among them: each of its
// events is a step of the run that the page lists.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "vorn/shell/core/page_outbox.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::events {

/// Adds the rules of the program's state events to `rules`.
void add_state_event_rules(shell::CoalesceRules& rules);
/// Adds them to the shell's rules, where it has them (a shell with pages).
void coalesce_state_events(shell::AppHandle& app);

/// The key of a "vorn:session_event" payload that carries state: the
/// server, the kind and its subject ("libraryId", or "mediaId" and
/// "trackId"); nullopt for every other server event and for "disconnected".
[[nodiscard]] std::optional<std::string> session_event_state_key(const nlohmann::ordered_json& payload);

}  // namespace vorn::events
