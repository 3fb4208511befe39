#pragma once
// The queue core's outputs: `QueueEffect`s (what the host is to do) and the
// `QueueDelta`s they carry (one state change each, with the revision it
// reached). Only ever written:
//
//   serialize_queue_effect(e)   text; an "emitDelta" keeps both "type"
//                               members, "emitDelta" first;
//   queue_effect_to_json(e)     a member-ordered tree, the form of the
//                               dispatch command's answer, where the delta's
//                               "type" replaces "emitDelta" in place;
//   serialize_queue_delta(d)    the delta alone (the host's delta event).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <vorn/playback_queue/events.hpp>
#include <vorn/playback_queue/records.hpp>

namespace vorn::playback_queue {

/// Why the queue ran out.
enum class EndedReason : std::uint8_t { Natural, UserSkip };
[[nodiscard]] std::string_view ended_reason_text(EndedReason r);

namespace delta {
struct CursorMoved {
  std::string entry_id;
  std::uint64_t index = 0;
  std::uint64_t revision = 0;
  bool operator==(const CursorMoved&) const = default;
};
struct EntryAdded {
  std::uint64_t index = 0;
  QueueEntry entry;
  std::uint64_t revision = 0;
  bool operator==(const EntryAdded&) const = default;
};
struct EntryRemoved {
  std::string entry_id;
  std::uint64_t revision = 0;
  bool operator==(const EntryRemoved&) const = default;
};
struct EntryMoved {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t revision = 0;
  bool operator==(const EntryMoved&) const = default;
};
struct RepeatChanged {
  Repeat repeat = Repeat::Off;
  std::uint64_t revision = 0;
  bool operator==(const RepeatChanged&) const = default;
};
struct OrderChanged {
  Order order;
  std::uint64_t revision = 0;
  bool operator==(const OrderChanged&) const = default;
};
}  // namespace delta

using QueueDelta = std::variant<delta::CursorMoved, delta::EntryAdded, delta::EntryRemoved, delta::EntryMoved,
                                delta::RepeatChanged, delta::OrderChanged>;

[[nodiscard]] std::uint64_t delta_revision(const QueueDelta& d);

namespace effect {
struct LoadItem {
  QueueEntry entry;
  std::uint64_t start_ms = 0;
  bool autoplay = true;
  bool operator==(const LoadItem&) const = default;
};
struct PreloadNext {
  QueueEntry entry;
  std::uint64_t lead_ms = 0;
  bool operator==(const PreloadNext&) const = default;
};
struct RequestWindow {
  QueueContext context;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  bool operator==(const RequestWindow&) const = default;
};
struct QueueNeedsMore {
  QueueContext context;
  std::uint64_t remaining = 0;
  bool operator==(const QueueNeedsMore&) const = default;
};
struct QueueEnded {
  QueueEntry last;
  EndedReason reason = EndedReason::Natural;
  bool operator==(const QueueEnded&) const = default;
};
struct EmitDelta {
  QueueDelta delta;
  bool operator==(const EmitDelta&) const = default;
};
struct EmitSnapshot {
  QueueSnapshot snapshot;
  bool operator==(const EmitSnapshot&) const = default;
};
struct SetTimer {
  TimerId id = TimerId::Dwell;
  std::uint64_t after_ms = 0;
  bool operator==(const SetTimer&) const = default;
};
struct CancelTimer {
  TimerId id = TimerId::Dwell;
  bool operator==(const CancelTimer&) const = default;
};
}  // namespace effect

using QueueEffect = std::variant<effect::LoadItem, effect::PreloadNext, effect::RequestWindow, effect::QueueNeedsMore,
                                 effect::QueueEnded, effect::EmitDelta, effect::EmitSnapshot, effect::SetTimer,
                                 effect::CancelTimer>;

[[nodiscard]] std::string_view queue_effect_tag(const QueueEffect& e);  // "loadItem" ...
[[nodiscard]] std::string_view queue_delta_tag(const QueueDelta& d);    // "cursorMoved" ...

[[nodiscard]] std::string serialize_queue_effect(const QueueEffect& e);
[[nodiscard]] std::string serialize_queue_delta(const QueueDelta& d);
[[nodiscard]] nlohmann::ordered_json queue_effect_to_json(const QueueEffect& e);
[[nodiscard]] nlohmann::ordered_json queue_delta_to_json(const QueueDelta& d);
/// The dispatch command's answer: an array of `queue_effect_to_json`.
[[nodiscard]] nlohmann::ordered_json queue_effects_to_json(const std::vector<QueueEffect>& effects);
/// The same answer as its compact text (`queue_effects_to_json(e).dump()`),
/// with a snapshot's entries spliced in from their cached texts rather than
/// built as a tree: an answer holding a large queue costs its text's length.
[[nodiscard]] std::string queue_effects_text(const std::vector<QueueEffect>& effects);

}  // namespace vorn::playback_queue
