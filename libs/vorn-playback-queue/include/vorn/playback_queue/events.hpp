#pragma once
// `QueueEvent`, the one input of the queue core: a JSON object tagged by
// "type" (anywhere among its members) or an array [tag, members...].
//
//   auto ev = deserialize_queue_event(args);  // args: the command's parsed arguments
//
// The event's entries, context and repeat are read by the record rules of
// records.hpp, with two readings the stored file refuses: a context tag may
// be its position 0 to 5, and {} may stand for null under an origin or
// repeat name ({"all": {}}). Errors are the command's whole refusal text,
// "invalid args `event` for command `queue_dispatch`: <reason>".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <vorn/base/result.hpp>
#include <vorn/playback_queue/records.hpp>

namespace vorn::playback_queue {

/// Why the current item stopped.
enum class EndReason : std::uint8_t { EngineEnded, Completed, DwellElapsed, Skipped };
/// The queue's one timer: "dwell".
enum class TimerId : std::uint8_t { Dwell };

[[nodiscard]] std::string_view end_reason_text(EndReason r);
[[nodiscard]] std::string_view timer_id_text(TimerId t);

namespace event {
struct StartFrom {
  QueueContext context;
  std::vector<QueueEntry> entries;
  std::optional<std::string> start_entry_id;
  bool operator==(const StartFrom&) const = default;
};
struct ReplaceContext {
  QueueContext context;
  std::vector<QueueEntry> entries;
  bool operator==(const ReplaceContext&) const = default;
};
struct AppendEntries {
  std::vector<QueueEntry> entries;
  EntryOrigin origin = EntryOrigin::Context;
  bool autoplay = false;
  bool operator==(const AppendEntries&) const = default;
};
struct WindowLoaded {
  std::uint64_t offset = 0;
  std::vector<QueueEntry> entries;
  bool operator==(const WindowLoaded&) const = default;
};
struct PlayNext {
  bool operator==(const PlayNext&) const = default;
};
struct PlayPrevious {
  bool operator==(const PlayPrevious&) const = default;
};
struct JumpTo {
  std::string entry_id;
  bool operator==(const JumpTo&) const = default;
};
struct QueueNext {
  QueueEntry entry;
  bool operator==(const QueueNext&) const = default;
};
struct Remove {
  std::string entry_id;
  bool operator==(const Remove&) const = default;
};
struct Clear {
  bool operator==(const Clear&) const = default;
};
struct Move {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool operator==(const Move&) const = default;
};
struct SetRepeat {
  Repeat repeat = Repeat::Off;
  bool operator==(const SetRepeat&) const = default;
};
struct SetShuffle {
  bool shuffled = false;
  bool operator==(const SetShuffle&) const = default;
};
struct CurrentEnded {
  EndReason reason = EndReason::Completed;
  bool operator==(const CurrentEnded&) const = default;
};
struct CurrentApproachingEnd {
  bool operator==(const CurrentApproachingEnd&) const = default;
};
struct PlaylistAdvanced {
  std::string media_id;
  bool operator==(const PlaylistAdvanced&) const = default;
};
struct TimerFired {
  TimerId id = TimerId::Dwell;
  bool operator==(const TimerFired&) const = default;
};
struct SnapshotRequested {
  bool operator==(const SnapshotRequested&) const = default;
};
struct DropForeignOrigin {
  std::string origin;  // compared with the items' `source`
  bool operator==(const DropForeignOrigin&) const = default;
};
}  // namespace event

/// The 19 events, in tag order "startFrom" ... "dropForeignOrigin".
using QueueEvent =
    std::variant<event::StartFrom, event::ReplaceContext, event::AppendEntries, event::WindowLoaded, event::PlayNext,
                 event::PlayPrevious, event::JumpTo, event::QueueNext, event::Remove, event::Clear, event::Move,
                 event::SetRepeat, event::SetShuffle, event::CurrentEnded, event::CurrentApproachingEnd,
                 event::PlaylistAdvanced, event::TimerFired, event::SnapshotRequested, event::DropForeignOrigin>;

[[nodiscard]] std::string_view queue_event_tag(const QueueEvent& event);

/// Reads the member "event" of the dispatch command's arguments.
[[nodiscard]] Result<QueueEvent, std::string> deserialize_queue_event(const nlohmann::json& args);

}  // namespace vorn::playback_queue
