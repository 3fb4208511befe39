/*
 * Checks how the argument of the queue_dispatch command is turned into a QueueEvent, or into an
 * exact error text. Each row's JSON is wrapped as the "event" member, parsed by nlohmann and
 * handed to the reader. One table compares the resulting events, another the refusals with their
 * fixed prefix. The remaining checks cover arguments without an "event" member and members that
 * are given twice.
 */
#include <vorn/playback_queue/events.hpp>

#include "queue_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <variant>

using namespace vorn::playback_queue;

namespace {

// Stands in front of each refusal's reason, also when the key itself is missing, so the tables
// below list only the part that follows it.
constexpr const char* kFrame = "invalid args `event` for command `queue_dispatch`: ";

// The text is pasted in unquoted, so it must be valid JSON: nlohmann's parse throws on anything
// else before the reader is reached. Refusals tested here are therefore about shape and type, not
// syntax.
vorn::Result<QueueEvent, std::string> read_event_text(const std::string& event) {
  return deserialize_queue_event(nlohmann::json::parse(R"({"event":)" + event + "}"));
}

const std::string kEntry = fixtures::entry_text("a");

// The value that kEntry must read as. It can't come from make_entry, which would set the title to
// "Title a" where the text says "T". Kind and origin stay at their defaults, so equality holds
// only while those defaults are Track and Context, as the text has them.
QueueEntry entry_a() {
  QueueEntry e;
  e.id = "a";
  e.item.media_id = "m-a";
  e.card.title = "T";
  return e;
}

}  // namespace

TEST(QueueEventReader, ReadsEveryEvent) {
  // The same entry with its origin changed, for the queueNext row, whose text gives the origin as
  // a map with one key.
  QueueEntry queued = entry_a();
  queued.origin = EntryOrigin::UserQueued;
  // The rows mix the accepted spellings. An event may be an object with "type" at any place, or an
  // array led by the tag. A context's tag may also be its index: 0 is single, 3 season, 5
  // browseRow. An enum value may be a string or a one-key map holding null or {}. Unknown members
  // are ignored, and startEntryId may be null or, in an object, left out.
  struct Case {
    std::string in;
    QueueEvent out;
  } cases[] = {
      {R"({"type":"startFrom","context":{"type":"album","albumId":"x"},"entries":[)" + kEntry + "]}",
       event::StartFrom{context::Album{"x"}, {entry_a()}, std::nullopt}},
      {R"({"entries":[],"startEntryId":null,"context":["list","l"],"type":"startFrom"})",
       event::StartFrom{context::List{"l"}, {}, std::nullopt}},
      {R"(["startFrom",{"type":3,"seriesId":"s","season":2},[],"b"])",
       event::StartFrom{context::Season{"s", 2}, {}, "b"}},
      {R"({"type":"startFrom","context":[5,"k"],"entries":[]})", event::StartFrom{context::BrowseRow{"k"}, {}, {}}},
      {R"({"type":"replaceContext","context":{"type":0,"mediaId":"m"},"entries":[]})",
       event::ReplaceContext{context::Single{"m"}, {}}},
      {R"({"type":"appendEntries","entries":[)" + kEntry + R"(],"origin":{"userQueued":{}},"autoplay":true})",
       event::AppendEntries{{entry_a()}, EntryOrigin::UserQueued, true}},
      {R"({"type":"windowLoaded","offset":18446744073709551615,"entries":[["a",["TRACK","m-a"],["T"],{"context":{}}]]})",
       event::WindowLoaded{18446744073709551615ULL, {entry_a()}}},
      {R"({"type":"playNext","whatever":[1,{"x":2}]})", event::PlayNext{}},
      {R"(["playPrevious"])", event::PlayPrevious{}},
      {R"(["jumpTo","e1"])", event::JumpTo{"e1"}},
      {R"({"type":"queueNext","entry":{"id":"a","item":["TRACK","m-a"],"card":["T"],"origin":{"userQueued":null}}})",
       event::QueueNext{queued}},
      {R"({"type":"remove","entryId":""})", event::Remove{""}},
      {R"({"type":"clear"})", event::Clear{}},
      {R"({"type":"move","from":0,"to":0})", event::Move{0, 0}},
      {R"({"type":"setRepeat","repeat":{"all":{}}})", event::SetRepeat{Repeat::All}},
      {R"({"type":"setRepeat","repeat":"one"})", event::SetRepeat{Repeat::One}},
      {R"({"type":"setShuffle","shuffled":true})", event::SetShuffle{true}},
      {R"({"type":"currentEnded","reason":"skipped"})", event::CurrentEnded{EndReason::Skipped}},
      {R"({"type":"currentEnded","reason":{"skipped":null}})", event::CurrentEnded{EndReason::Skipped}},
      {R"({"type":"currentEnded","reason":{"dwellElapsed":{}}})", event::CurrentEnded{EndReason::DwellElapsed}},
      {R"({"type":"currentApproachingEnd"})", event::CurrentApproachingEnd{}},
      {R"({"type":"playlistAdvanced","mediaId":"m"})", event::PlaylistAdvanced{"m"}},
      {R"({"type":"timerFired","id":{"dwell":null}})", event::TimerFired{TimerId::Dwell}},
      {R"({"type":"timerFired","id":"dwell"})", event::TimerFired{TimerId::Dwell}},
      {R"({"type":"snapshotRequested"})", event::SnapshotRequested{}},
      {R"({"type":"dropForeignOrigin","origin":"srv"})", event::DropForeignOrigin{"srv"}},
  };
  for (const auto& c : cases) {
    auto r = read_event_text(c.in);
    // Leaves the test at the first refusal, because the next line dereferences the result.
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(QueueEventReader, RefusalTable) {
  // The whole tag list is part of the message and its order is compared too, so a new event or a
  // reordering has to be repeated here.
  const std::string all_tags =
      "one of `startFrom`, `replaceContext`, `appendEntries`, `windowLoaded`, `playNext`, `playPrevious`, "
      "`jumpTo`, `queueNext`, `remove`, `clear`, `move`, `setRepeat`, `setShuffle`, `currentEnded`, "
      "`currentApproachingEnd`, `playlistAdvanced`, `timerFired`, `snapshotRequested`, `dropForeignOrigin`";
  // Lengths in the array form don't count the tag: ["jumpTo","a","b"] has length 2. startFrom
  // needs all 3 elements there, although an object may omit startEntryId. For the u64 offset, -1
  // is a wrong value, while 18446744073709551616 is one above the maximum, so the parser has
  // already made it a floating point number and the error names that type. Tags and enum names are
  // case-sensitive. Context indexes run from 0 to 5, so 6 is out of range.
  struct Case {
    std::string in;
    std::string reason;
  } cases[] = {
      {"null", "invalid type: null, expected internally tagged enum QueueEvent"},
      {R"("playNext")", "invalid type: string \"playNext\", expected internally tagged enum QueueEvent"},
      {"[]", "missing field `type`"},
      {"{}", "missing field `type`"},
      {R"({"type":"playnext"})", "unknown variant `playnext`, expected " + all_tags},
      {R"({"type":"PlayNext"})", "unknown variant `PlayNext`, expected " + all_tags},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"(["jumpTo","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["jumpTo"])", "invalid length 0, expected struct variant QueueEvent::JumpTo with 1 element"},
      {R"(["playNext",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["startFrom",["album","x"],[]])",
       "invalid length 2, expected struct variant QueueEvent::StartFrom with 3 elements"},
      {R"({"type":"appendEntries","entries":[]})", "missing field `origin`"},
      {R"({"type":"appendEntries","entries":[],"origin":"context"})", "missing field `autoplay`"},
      {R"({"type":"appendEntries","entries":[],"origin":"Context","autoplay":true})",
       "unknown variant `Context`, expected one of `context`, `userQueued`, `autoSuggested`"},
      {R"({"type":"windowLoaded","offset":-1,"entries":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"windowLoaded","offset":1.5,"entries":[]})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"windowLoaded","offset":"1","entries":[]})", "invalid type: string \"1\", expected u64"},
      {R"({"type":"windowLoaded","offset":18446744073709551616,"entries":[]})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"type":"setShuffle","shuffled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"setShuffle","shuffled":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"jumpTo","entryId":null})", "invalid type: null, expected a string"},
      {R"({"type":"dropForeignOrigin","origin":1})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"currentEnded","reason":"Skipped"})",
       "unknown variant `Skipped`, expected one of `engineEnded`, `completed`, `dwellElapsed`, `skipped`"},
      {R"({"type":"currentEnded","reason":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"type":"currentEnded","reason":{}})", "invalid value: map, expected map with a single key"},
      {R"({"type":"currentEnded","reason":{"skipped":null,"completed":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"currentEnded","reason":{"skipped":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"type":"timerFired","id":"Dwell"})", "unknown variant `Dwell`, expected `dwell`"},
      {R"({"type":"timerFired","id":0})", "invalid type: integer `0`, expected string or map"},
      {R"({"type":"setRepeat","repeat":"ALL"})", "unknown variant `ALL`, expected one of `off`, `all`, `one`"},
      {R"({"type":"setRepeat","repeat":{"all":[]}})", "invalid type: sequence, expected unit"},
      {R"({"type":"startFrom","context":{"type":6,"key":"k"},"entries":[]})",
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {R"({"type":"startFrom","context":[7],"entries":[]})",
       "invalid value: integer `7`, expected variant index 0 <= i < 6"},
      {R"({"type":"startFrom","context":{"type":-1,"key":"k"},"entries":[]})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"startFrom","context":{"type":"season","seriesId":"s"},"entries":[]})", "missing field `season`"},
      {R"({"type":"startFrom","context":7,"entries":[]})", "invalid type: integer `7`, expected internally tagged enum QueueContext"},
      {R"({"type":"startFrom","context":{"type":"list","listId":"l"},"entries":[{"id":"a"}]})", "missing field `item`"},
      {R"({"type":"startFrom","context":{"type":"list","listId":"l"},"entries":[["a",["TRAK","m"],["t"],"context"]]})",
       "unknown PlayableKind: TRAK"},
      {R"({"type":"startFrom","context":{"type":"list","listId":"l"},"entries":null})",
       "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = read_event_text(c.in);
    ASSERT_FALSE(r) << c.in;
    // Compared in full, so a change of wording in the reader fails here even when the event is
    // still refused.
    EXPECT_EQ(r.error(), kFrame + c.reason) << c.in;
  }
  // The member itself missing, or arguments that are no object.
  for (const char* args : {R"({})", R"({"evnt":{}})", "[]"}) {
    // The misspelt "evnt" shows that an unknown key doesn't count as the event, and the array that
    // a non-object gets the same message as an empty object.
    auto r = deserialize_queue_event(nlohmann::json::parse(args));
    ASSERT_FALSE(r);
    // One side has to become a std::string first, since two character pointers can't be joined
    // with +.
    EXPECT_EQ(r.error(), std::string(kFrame) + "command queue_dispatch missing required key event");
  }
}

// A member given twice in the page's text has become its last value.
TEST(QueueEventReader, RepeatedMembersOfTheArgumentTextKeepTheLast) {
  // nlohmann's parser resolves the repeat before the reader sees the tree, so "a" is already gone
  // and there is nothing left to refuse as a duplicate.
  auto r = deserialize_queue_event(nlohmann::json::parse(R"({"event":{"type":"jumpTo","entryId":"a","entryId":"b"}})"));
  ASSERT_TRUE(r) << r.error();
  // The JumpTo is wrapped so that both sides of the comparison have the type QueueEvent.
  EXPECT_EQ(*r, QueueEvent(event::JumpTo{"b"}));
}
