/*
 * Ties the queue's types to the json layer in two ways. An enum gets a name table plus a
 * json_enum_names overload in its own namespace, picked by the argument's type alone, since the
 * value passed is ignored. A record gets a full specialisation of Codec, whose read fills an
 * object the caller supplies and reports failure through its Result, while write returns a new
 * tree.
 */
#pragma once
// Private to the queue core's .cpp files: the JSON codecs of the records,
// declared here and defined in records.cpp, so that the event reader reads
// entries, contexts and repeat modes by the very same rules.

#include <string_view>

#include <vorn/json/codec.hpp>
#include <vorn/playback_queue/records.hpp>

namespace vorn::playback_queue {

// The aliases "AUDIO" and "IMAGE" that parse_item_kind accepts are not in this table.
inline constexpr json::EnumName<PlayableKind> kPlayableKindNames[] = {
    {PlayableKind::Track, "TRACK"}, {PlayableKind::Episode, "EPISODE"}, {PlayableKind::Movie, "MOVIE"},
    {PlayableKind::Video, "VIDEO"}, {PlayableKind::Photo, "PHOTO"},
};
constexpr auto json_enum_names(PlayableKind) { return json::names<PlayableKind>(kPlayableKindNames); }

inline constexpr json::EnumName<EntryOrigin> kEntryOriginNames[] = {
    {EntryOrigin::Context, "context"},
    {EntryOrigin::UserQueued, "userQueued"},
    {EntryOrigin::AutoSuggested, "autoSuggested"},
};
constexpr auto json_enum_names(EntryOrigin) { return json::names<EntryOrigin>(kEntryOriginNames); }

inline constexpr json::EnumName<Repeat> kRepeatNames[] = {
    {Repeat::Off, "off"}, {Repeat::All, "all"}, {Repeat::One, "one"}};
constexpr auto json_enum_names(Repeat) { return json::names<Repeat>(kRepeatNames); }

// Kept in the order of QueueContext's alternatives, so a tag's position is its variant index:
// "season" stands at 3, as context::Season does. A new alternative needs its tag at the same
// position.
inline constexpr std::string_view kContextTags[] = {"single", "album", "series", "season", "list", "browseRow"};

}  // namespace vorn::playback_queue

namespace vorn::json {

template <>
struct Codec<playback_queue::JsonValue> {
  static Result<void, Error> read(const Value& v, playback_queue::JsonValue& out);
  static Json write(const playback_queue::JsonValue& x);
};
template <>
struct Codec<playback_queue::QueueEntry> {
  static Result<void, Error> read(const Value& v, playback_queue::QueueEntry& out);
  static Json write(const playback_queue::QueueEntry& x);
};
// A wrapped entry is immutable, so out can only be replaced whole, never filled member by member.
template <>
struct Codec<playback_queue::SharedEntry> {
  static Result<void, Error> read(const Value& v, playback_queue::SharedEntry& out);
  static Json write(const playback_queue::SharedEntry& x);
};
template <>
struct Codec<playback_queue::EntryList> {
  static Result<void, Error> read(const Value& v, playback_queue::EntryList& out);
  static Json write(const playback_queue::EntryList& xs);
};
// The positions cannot be changed once wrapped, so a reader has to gather the numbers first and
// assign a finished PlayPositions.
template <>
struct Codec<playback_queue::PlayPositions> {
  static Result<void, Error> read(const Value& v, playback_queue::PlayPositions& out);
  static Json write(const playback_queue::PlayPositions& xs);
};
template <>
struct Codec<playback_queue::QueueContext> {
  static Result<void, Error> read(const Value& v, playback_queue::QueueContext& out);
  static Json write(const playback_queue::QueueContext& x);
};
template <>
struct Codec<playback_queue::Order> {
  static Result<void, Error> read(const Value& v, playback_queue::Order& out);
  static Json write(const playback_queue::Order& x);
};
template <>
struct Codec<playback_queue::QueueSnapshot> {
  static Result<void, Error> read(const Value& v, playback_queue::QueueSnapshot& out);
  static Json write(const playback_queue::QueueSnapshot& x);
};

}  // namespace vorn::json
