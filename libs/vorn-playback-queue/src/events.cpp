/*
 * Turns the `event` argument of the `queue_dispatch` command into a QueueEvent, and gives the text
 * names of events, end reasons and timers. The JSON is first converted to a Value tree, its tag
 * becomes an index, the payload is widened in place, and the record tables then read it into the
 * alternative at that index. The order of kEventTags, the case numbers in event_readings and the
 * order of the variant's alternatives all express that same index, so they must change together.
 * Widening has to precede reading, because the record readers do not know the extra spellings. A
 * refused event comes back as a message in the Result.
 */
#include "codecs.hpp"

#include <vorn/playback_queue/events.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

namespace vorn::playback_queue {

inline constexpr json::EnumName<EndReason> kEndReasonNames[] = {
    {EndReason::EngineEnded, "engineEnded"},
    {EndReason::Completed, "completed"},
    {EndReason::DwellElapsed, "dwellElapsed"},
    {EndReason::Skipped, "skipped"},
};
constexpr auto json_enum_names(EndReason) { return json::names<EndReason>(kEndReasonNames); }

inline constexpr json::EnumName<TimerId> kTimerIdNames[] = {{TimerId::Dwell, "dwell"}};
constexpr auto json_enum_names(TimerId) { return json::names<TimerId>(kTimerIdNames); }

std::string_view end_reason_text(EndReason r) { return json::enum_text(r); }
std::string_view timer_id_text(TimerId t) { return json::enum_text(t); }

namespace {

// A tag's position is the index of its QueueEvent alternative: "startFrom" is 0 and "timerFired"
// is 16. The assertion below compares only the counts, so swapping two tags still compiles, but
// read_event would then build the wrong alternative and queue_event_tag would name it wrongly.
constexpr std::array<std::string_view, 19> kEventTags = {
    "startFrom", "replaceContext",     "appendEntries",         "windowLoaded",     "playNext",
    "playPrevious", "jumpTo",          "queueNext",             "remove",           "clear",
    "move",      "setRepeat",          "setShuffle",            "currentEnded",     "currentApproachingEnd",
    "playlistAdvanced", "timerFired",  "snapshotRequested",     "dropForeignOrigin",
};
static_assert(kEventTags.size() == std::variant_size_v<QueueEvent>);

// Alternatives that read_payload builds from the tag alone. An event type that is not listed here
// goes through json::read_buffered instead and needs a RecordOf like those below.
template <class T>
constexpr bool kNoMembers =
    std::is_same_v<T, event::PlayNext> || std::is_same_v<T, event::PlayPrevious> || std::is_same_v<T, event::Clear> ||
    std::is_same_v<T, event::CurrentApproachingEnd> || std::is_same_v<T, event::SnapshotRequested>;

}  // namespace

}  // namespace vorn::playback_queue

namespace vorn::json {

namespace pqe = vorn::playback_queue::event;
namespace pq = vorn::playback_queue;

// The order of the fields is also their position in the array form, counted after the tag.
// event_readings depends on it: context is at 0 and entries at 1, both here and in ReplaceContext.
template <>
struct RecordOf<pqe::StartFrom> {
  static constexpr auto def() {
    using S = pqe::StartFrom;
    return record<S>("variant QueueEvent::StartFrom", field("context", &S::context), field("entries", &S::entries),
                     field("startEntryId", &S::start_entry_id, Presence::optional));
  }
};
template <>
struct RecordOf<pqe::ReplaceContext> {
  static constexpr auto def() {
    using S = pqe::ReplaceContext;
    return record<S>("variant QueueEvent::ReplaceContext", field("context", &S::context),
                     field("entries", &S::entries));
  }
};
template <>
struct RecordOf<pqe::AppendEntries> {
  static constexpr auto def() {
    using S = pqe::AppendEntries;
    return record<S>("variant QueueEvent::AppendEntries", field("entries", &S::entries),
                     field("origin", &S::origin).read_with(read_enum_or_map<pq::EntryOrigin>),
                     field("autoplay", &S::autoplay));
  }
};
// With offset first, entries sits at position 1, whereas AppendEntries has it at 0; event_readings
// passes these positions as literals.
template <>
struct RecordOf<pqe::WindowLoaded> {
  static constexpr auto def() {
    using S = pqe::WindowLoaded;
    return record<S>("variant QueueEvent::WindowLoaded", field("offset", &S::offset), field("entries", &S::entries));
  }
};
template <>
struct RecordOf<pqe::JumpTo> {
  static constexpr auto def() {
    return record<pqe::JumpTo>("variant QueueEvent::JumpTo", field("entryId", &pqe::JumpTo::entry_id));
  }
};
template <>
struct RecordOf<pqe::QueueNext> {
  static constexpr auto def() {
    return record<pqe::QueueNext>("variant QueueEvent::QueueNext", field("entry", &pqe::QueueNext::entry));
  }
};
template <>
struct RecordOf<pqe::Remove> {
  static constexpr auto def() {
    return record<pqe::Remove>("variant QueueEvent::Remove", field("entryId", &pqe::Remove::entry_id));
  }
};
template <>
struct RecordOf<pqe::Move> {
  static constexpr auto def() {
    return record<pqe::Move>("variant QueueEvent::Move", field("from", &pqe::Move::from), field("to", &pqe::Move::to));
  }
};
template <>
struct RecordOf<pqe::SetRepeat> {
  static constexpr auto def() {
    return record<pqe::SetRepeat>("variant QueueEvent::SetRepeat",
                                  field("repeat", &pqe::SetRepeat::repeat).read_with(read_enum_or_map<pq::Repeat>));
  }
};
template <>
struct RecordOf<pqe::SetShuffle> {
  static constexpr auto def() {
    return record<pqe::SetShuffle>("variant QueueEvent::SetShuffle", field("shuffled", &pqe::SetShuffle::shuffled));
  }
};
template <>
struct RecordOf<pqe::CurrentEnded> {
  static constexpr auto def() {
    return record<pqe::CurrentEnded>(
        "variant QueueEvent::CurrentEnded",
        field("reason", &pqe::CurrentEnded::reason).read_with(read_enum_or_map<pq::EndReason>));
  }
};
template <>
struct RecordOf<pqe::PlaylistAdvanced> {
  static constexpr auto def() {
    return record<pqe::PlaylistAdvanced>("variant QueueEvent::PlaylistAdvanced",
                                         field("mediaId", &pqe::PlaylistAdvanced::media_id));
  }
};
template <>
struct RecordOf<pqe::TimerFired> {
  static constexpr auto def() {
    return record<pqe::TimerFired>("variant QueueEvent::TimerFired",
                                   field("id", &pqe::TimerFired::id).read_with(read_enum_or_map<pq::TimerId>));
  }
};
template <>
struct RecordOf<pqe::DropForeignOrigin> {
  static constexpr auto def() {
    return record<pqe::DropForeignOrigin>("variant QueueEvent::DropForeignOrigin",
                                          field("origin", &pqe::DropForeignOrigin::origin));
  }
};

}  // namespace vorn::json

namespace vorn::playback_queue {

namespace {

using json::Kind;
using json::Value;

// The members of a payload named `key` (object form) or its element at
// `position` (array form).
template <class F>
void each_member(Value& payload, std::string_view key, std::size_t position, F&& f) {
  // A repeated key is visited each time it occurs, so no duplicate escapes the widening. A missing
  // key, a short array or a payload of another kind is passed over without an error; judging those
  // is left to the record reader that runs next.
  if (payload.is_object()) {
    for (auto& m : payload.members)
      if (m.key == key) f(m.value);
  } else if (payload.is_array() && position < payload.items.size()) {
    f(payload.items[position]);
  }
}

// {"name": {}} stands for {"name": null} inside an event.
void unit_from_empty_map(Value& v) {
  // Only an object with exactly one member, itself an empty object, is changed. {"a": {}} becomes
  // {"a": null}, while {"a": {"b": 1}}, a plain string and an object with two members stay as they
  // are.
  if (v.is_object() && v.members.size() == 1 && v.members.front().value.is_object() &&
      v.members.front().value.members.empty())
    v.members.front().value = Value{};
}

// A context tag inside an event may also be its position 0 to 5.
Result<void, json::Error> context_tag_from_index(Value& context) {
  auto convert = [](Value& tag) -> Result<void, json::Error> {
    // Tags of any other kind, strings above all, stay untouched for the context's own reader to
    // accept or refuse.
    if (tag.kind != Kind::unsigned_integer) return {};
    if (tag.unsigned_integer >= std::size(kContextTags))
      return fail(json::invalid_value(tag, "variant index 0 <= i < 6"));
    // The number is replaced by the tag's name, so the context codec sees the same tag as in a
    // stored file. The position is carried over so that a later error can still point at the
    // original number.
    Value text;
    text.kind = Kind::string;
    text.string = std::string(kContextTags[tag.unsigned_integer]);
    text.pos = tag.pos;
    tag = std::move(text);
    return {};
  };
  if (context.is_object()) {
    for (auto& m : context.members)
      if (m.key == "type") VORN_TRY_VOID(convert(m.value));
  } else if (context.is_array() && !context.items.empty()) {
    VORN_TRY_VOID(convert(context.items.front()));
  }
  return {};
}

// 3 is the position of origin in the QueueEntry record, after id, item and card. Adding a field
// before origin there means changing this number too.
void entry_readings(Value& entry) { each_member(entry, "origin", 3, unit_from_empty_map); }

void entries_readings(Value& entries) {
  if (entries.is_array())
    for (auto& e : entries.items) entry_readings(e);
}

// Widens the payload of event `index` by the readings only an event takes,
// so that the record readers below stay the stored file's.
Result<void, json::Error> event_readings(std::size_t index, Value& payload) {
  switch (index) {
    case 0:  // startFrom
    case 1: {  // replaceContext
      // each_member ignores what its callback returns, so the first error is kept in `r`. Once it
      // is set, further context members are skipped and the error is returned before the entries
      // are touched.
      Result<void, json::Error> r;
      each_member(payload, "context", 0, [&](Value& c) {
        if (r) r = context_tag_from_index(c);
      });
      VORN_TRY_VOID(r);
      each_member(payload, "entries", 1, entries_readings);
      return {};
    }
    case 2:  // appendEntries
      each_member(payload, "entries", 0, entries_readings);
      each_member(payload, "origin", 1, unit_from_empty_map);
      return {};
    case 3:  // windowLoaded
      each_member(payload, "entries", 1, entries_readings);
      return {};
    case 7:  // queueNext
      each_member(payload, "entry", 0, entry_readings);
      return {};
    case 11:  // setRepeat
      each_member(payload, "repeat", 0, unit_from_empty_map);
      return {};
    case 13:  // currentEnded
      each_member(payload, "reason", 0, unit_from_empty_map);
      return {};
    case 16:  // timerFired
      each_member(payload, "id", 0, unit_from_empty_map);
      return {};
    // The remaining events have no member with an extra spelling, so their payload goes to the
    // record reader unchanged.
    default: return {};
  }
}

// Turns the run-time index into a compile-time type by trying I = 0, 1, 2 and so on. For index 7,
// the instantiations 0 to 6 pass the call on and the one for 7 reads a QueueNext.
template <std::size_t I = 0>
Result<QueueEvent, json::Error> read_payload(std::size_t index, const Value& payload) {
  if constexpr (I < std::variant_size_v<QueueEvent>) {
    if (index != I) return read_payload<I + 1>(index, payload);
    using T = std::variant_alternative_t<I, QueueEvent>;
    if constexpr (kNoMembers<T>) {
      // The tag has already been removed from an array, so ["playNext"] arrives empty and is
      // accepted, while ["playNext", 1] still holds one element and is refused. An object may
      // carry other members, which are ignored.
      if (payload.is_array() && !payload.items.empty())
        return fail(json::invalid_length(payload.items.size(), "0 elements in sequence", {}));
      return QueueEvent(std::in_place_index<I>);
    } else {
      VORN_TRY(T record, json::read_buffered<T>(payload));
      return QueueEvent(std::in_place_index<I>, std::move(record));
    }
  } else {
    // Ends the recursion. An index taken from kEventTags does not get here, because the assertion
    // keeps the number of tags equal to the number of alternatives.
    return fail(json::Error("no such event"));
  }
}

Result<QueueEvent, json::Error> read_event(Value& v) {
  constexpr std::string_view kWhat = "internally tagged enum QueueEvent";
  if (v.is_object()) {
    VORN_TRY(std::size_t index, json::read_tag(v, "type", kWhat, kEventTags));
    VORN_TRY_VOID(event_readings(index, v));
    return read_payload(index, v);
  }
  if (v.is_array()) {
    if (v.items.empty()) return fail(json::missing_field("type", v.pos));
    VORN_TRY(std::size_t index, json::variant_index(v.items.front(), kEventTags));
    // Dropping the tag makes positions count from the first payload element, as event_readings and
    // the records expect: ["setShuffle", true] gives index 12 and leaves [true], with shuffled at
    // 0. The index must be taken before this, since the tag is gone afterwards.
    v.items.erase(v.items.begin());
    VORN_TRY_VOID(event_readings(index, v));
    return read_payload(index, v);
  }
  return fail(json::invalid_type(v, kWhat));
}

std::string refusal(std::string_view reason) {
  return fmt::format("invalid args `event` for command `queue_dispatch`: {}", reason);
}

}  // namespace

std::string_view queue_event_tag(const QueueEvent& event) { return kEventTags[event.index()]; }

Result<QueueEvent, std::string> deserialize_queue_event(const nlohmann::json& args) {
  // Arguments that are not an object and an object without the key get the same message. An event
  // that is present but null passes this check and is refused by read_event as a wrong type.
  const auto it = args.is_object() ? args.find("event") : args.end();
  if (!args.is_object() || it == args.end())
    return fail(refusal("command queue_dispatch missing required key event"));
  // read_event edits the tree it reads, so it works on this converted Value and the caller's
  // `args` stay as they were.
  auto v = json::from_nlohmann(*it);
  if (!v) return fail(refusal(v.error().message()));
  auto event = read_event(*v);
  if (!event) return fail(refusal(event.error().message()));
  return std::move(*event);
}

}  // namespace vorn::playback_queue
