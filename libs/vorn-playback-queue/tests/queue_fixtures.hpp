#pragma once
// Small builders shared by the queue core's tests.

#include <vorn/playback_queue/core.hpp>

#include <optional>
#include <string>

namespace vorn::playback_queue::fixtures {

inline QueueEntry make_entry(std::string id, PlayableKind kind = PlayableKind::Track,
                             std::optional<std::string> source = std::nullopt,
                             std::optional<std::string> url = std::nullopt) {
  QueueEntry e;
  e.id = id;
  e.item.kind = kind;
  e.item.media_id = "m-" + id;
  e.item.source = std::move(source);
  e.item.playback_url = std::move(url);
  e.card.title = "Title " + id;
  return e;
}

/// `count` entries "e0", "e1", ... of one kind.
inline std::vector<QueueEntry> make_entries(std::size_t count, PlayableKind kind = PlayableKind::Track) {
  std::vector<QueueEntry> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(make_entry("e" + std::to_string(i), kind));
  return out;
}

/// The compact text of a minimal entry as the page would send it.
inline std::string entry_text(const std::string& id, const std::string& kind = "TRACK") {
  return R"({"id":")" + id + R"(","item":{"kind":")" + kind + R"(","mediaId":"m-)" + id +
         R"("},"card":{"title":"T"},"origin":"context"})";
}

}  // namespace vorn::playback_queue::fixtures
