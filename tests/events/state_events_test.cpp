// Which of the program's events carry state, and the key that names it:
// a page that is behind gets only the latest event per key.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "events/state_events.hpp"

namespace vorn::events {
namespace {

using StateJson = nlohmann::ordered_json;

// Wraps a server event the way a session event carries it: the session's id in "source", the event
// itself under event.server.
StateJson session_payload(const std::string& source, StateJson server) {
  return StateJson{{"source", source}, {"event", StateJson{{"server", std::move(server)}}}};
}

// Checks key_of for payloads of several events: a key means a later event may replace an earlier
// one with the same key, nullopt means the event has to be queued.
TEST(StateEvents, ProgressKindsAreKeyedByTheirSubjectAndEverythingElseIsQueued) {
  shell::CoalesceRules rules;
  add_state_event_rules(rules);
  struct Case {
    const char* name;
    const char* event;
    StateJson payload;
    // An empty string is a key too, shared by all events of that name; it differs from nullopt,
    // which stands for no key.
    std::optional<std::string> key;
  };
  // In the expected keys, source, libraryId, mediaId, trackId and type are joined by newlines,
  // with absent fields left empty. This scan from s1 gives "s1\n7\n\n\nscanProgress", so the same
  // library on s2 has a key of its own, and filesScanned plays no part.
  const StateJson scan = {{"type", "scanProgress"}, {"libraryId", "7"}, {"filesScanned", 10}};
  const Case cases[] = {
      {"a session's progress", "download:session_progress", {{"sessionId", "s1"}, {"info", StateJson::object()}}, "s1"},
      {"a session's start is not state", "download:session_started", {{"sessionId", "s1"}}, std::nullopt},
      {"a queue item's update", "download:queue_item_updated", {{"queueItemId", "q1"}}, "q1"},
      {"a queue item's addition is not state", "download:queue_item_added", {{"queueItemId", "q1"}}, std::nullopt},
      {"the playback queue's snapshot", "plugin:playback-queue:snapshot", {{"revision", 3}}, ""},
      {"a package download's progress", "plugin:download_progress", {{"downloaded", 1}}, ""},
      {"an update's steps are each shown", "plugin:update_progress", {{"txId", "tx-1"}}, std::nullopt},
      {"a scan's progress", "vorn:session_event", session_payload("s1", scan), "s1\n7\n\n\nscanProgress"},
      {"another server's scan", "vorn:session_event", session_payload("s2", scan), "s2\n7\n\n\nscanProgress"},
      {"a trickplay's progress", "vorn:session_event",
       session_payload("s1", {{"type", "trickplayProgress"}, {"mediaId", "m"}, {"trackId", "t"}}),
       "s1\n\nm\nt\ntrickplayProgress"},
      {"a scan's start is not state", "vorn:session_event",
       session_payload("s1", {{"type", "scanStarted"}, {"libraryId", "7"}}), std::nullopt},
      {"a library change is not state", "vorn:session_event",
       session_payload("s1", {{"type", "libraryChanged"}, {"libraryId", "7"}}), std::nullopt},
      {"a lost stream is not state", "vorn:session_event", {{"source", "s1"}, {"event", "disconnected"}},
       std::nullopt},
      {"a payload of another shape", "vorn:session_event", StateJson::array(), std::nullopt},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, with the row's name in
  // the message.
  for (const auto& c : cases) EXPECT_EQ(rules.key_of(c.event, c.payload), c.key) << c.name;
}

}  // namespace
}  // namespace vorn::events
