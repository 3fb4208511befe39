// The playback queue's readers: the stored snapshot as text, a snapshot and
// an event as the commands receive them (parsed values). A snapshot read
// writes back to a text that reads to the same snapshot and the same text.

#include <cstdlib>

#include <vorn/playback_queue/events.hpp>
#include <vorn/playback_queue/records.hpp>
#include <nlohmann/json.hpp>

#include "round_trip.hpp"

void fuzz::playback_queue_records(std::string_view text) {
  using namespace vorn::playback_queue;
  if (auto snapshot = parse_queue_snapshot(text)) {
    const std::string once = serialize_queue_snapshot(*snapshot);
    auto again = parse_queue_snapshot(once);
    if (!again || !(*again == *snapshot) || serialize_queue_snapshot(*again) != once) std::abort();
  }
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return;
  (void)deserialize_queue_event(nlohmann::json{{"event", parsed}});
  if (auto snapshot = read_queue_snapshot(parsed)) {
    auto again = parse_queue_snapshot(serialize_queue_snapshot(*snapshot));
    if (!again || !(*again == *snapshot)) std::abort();
  }
}
