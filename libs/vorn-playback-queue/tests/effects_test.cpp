/*
 * Pins the JSON that queue effects are written as, once as text and once as a tree. A table of
 * effects with hand-written expected strings goes through the single-effect writers, and the same
 * effects in the same order then go through the list writers. A second test has no fixed strings:
 * it builds a queue, takes a snapshot of it and requires the list's text to equal the dump of the
 * list's tree.
 */
#include <vorn/playback_queue/effects.hpp>

#include "queue_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

using namespace vorn::playback_queue;

namespace {

// The expected entry text comes from the entry writer itself, so the table checks how an effect
// wraps an entry and leaves the entry's own members to other tests.
std::string entry_json() { return serialize_queue_entry(fixtures::make_entry("a")); }

// The members of a default snapshot without their outer braces, because the emitSnapshot row has
// to put its "type" member in front of them inside the same object.
constexpr const char* kEmpty =
    R"("context":null,"entries":[],"userQueue":[],"cursor":null,"order":{"type":"linear"},"repeat":"off","revision":0)";

}  // namespace

// Each effect as text and as a tree in the dispatch answer; they differ only
// for "emitDelta", whose text keeps both "type" members.
TEST(QueueEffectWriter, GoldenForms) {
  const std::string e = entry_json();
  // Expected strings are compared whole, so member order counts as well as values. The entryAdded
  // row uses revision 18446744073709551615, the largest 64-bit unsigned value, which would come
  // out wrong if it passed through a signed or floating type.
  struct Case {
    QueueEffect effect;
    std::string text;
    std::string answer;  // empty: as the text
  } cases[] = {
      {effect::LoadItem{fixtures::make_entry("a"), 0, false}, R"({"type":"loadItem","entry":)" + e + R"(,"startMs":0,"autoplay":false})", ""},
      {effect::PreloadNext{fixtures::make_entry("a"), 8000}, R"({"type":"preloadNext","entry":)" + e + R"(,"leadMs":8000})", ""},
      {effect::RequestWindow{context::Season{"s", 4}, 0, 200},
       R"({"type":"requestWindow","context":{"type":"season","seriesId":"s","season":4},"offset":0,"limit":200})", ""},
      {effect::QueueNeedsMore{context::BrowseRow{"k"}, 3},
       R"({"type":"queueNeedsMore","context":{"type":"browseRow","key":"k"},"remaining":3})", ""},
      {effect::QueueEnded{fixtures::make_entry("a"), EndedReason::UserSkip},
       R"({"type":"queueEnded","last":)" + e + R"(,"reason":"userSkip"})", ""},
      {effect::QueueEnded{fixtures::make_entry("a"), EndedReason::Natural},
       R"({"type":"queueEnded","last":)" + e + R"(,"reason":"natural"})", ""},
      {effect::SetTimer{TimerId::Dwell, 5000}, R"({"type":"setTimer","id":"dwell","afterMs":5000})", ""},
      {effect::CancelTimer{TimerId::Dwell}, R"({"type":"cancelTimer","id":"dwell"})", ""},
      {effect::EmitSnapshot{QueueSnapshot{}}, std::string(R"({"type":"emitSnapshot",)") + kEmpty + "}", ""},
      {effect::EmitDelta{delta::CursorMoved{"a", 1, 2}},
       R"({"type":"emitDelta","type":"cursorMoved","entryId":"a","index":1,"revision":2})",
       R"({"type":"cursorMoved","entryId":"a","index":1,"revision":2})"},
      {effect::EmitDelta{delta::EntryAdded{0, fixtures::make_entry("a"), 18446744073709551615ULL}},
       R"({"type":"emitDelta","type":"entryAdded","index":0,"entry":)" + e + R"(,"revision":18446744073709551615})",
       R"({"type":"entryAdded","index":0,"entry":)" + e + R"(,"revision":18446744073709551615})"},
      {effect::EmitDelta{delta::EntryRemoved{"a", 3}},
       R"({"type":"emitDelta","type":"entryRemoved","entryId":"a","revision":3})",
       R"({"type":"entryRemoved","entryId":"a","revision":3})"},
      {effect::EmitDelta{delta::EntryMoved{2, 0, 4}},
       R"({"type":"emitDelta","type":"entryMoved","from":2,"to":0,"revision":4})",
       R"({"type":"entryMoved","from":2,"to":0,"revision":4})"},
      {effect::EmitDelta{delta::RepeatChanged{Repeat::All, 5}},
       R"({"type":"emitDelta","type":"repeatChanged","repeat":"all","revision":5})",
       R"({"type":"repeatChanged","repeat":"all","revision":5})"},
      {effect::EmitDelta{delta::OrderChanged{order::Shuffled{42, {1, 0}}, 42}},
       R"({"type":"emitDelta","type":"orderChanged","order":{"type":"shuffled","seed":42,"perm":[1,0]},"revision":42})",
       R"({"type":"orderChanged","order":{"type":"shuffled","seed":42,"perm":[1,0]},"revision":42})"},
      {effect::EmitDelta{delta::OrderChanged{order::Linear{}, 6}},
       R"({"type":"emitDelta","type":"orderChanged","order":{"type":"linear"},"revision":6})",
       R"({"type":"orderChanged","order":{"type":"linear"},"revision":6})"},
  };
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::string expected_answer = "[";
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_queue_effect(c.effect), c.text);
    const std::string answer = c.answer.empty() ? c.text : c.answer;
    EXPECT_EQ(queue_effect_to_json(c.effect).dump(), answer);
    // A delta has a third writer of its own, which must give the tree's form, with just the
    // delta's own "type".
    if (const auto* d = std::get_if<effect::EmitDelta>(&c.effect)) {
      EXPECT_EQ(serialize_queue_delta(d->delta), answer);
    }
    // A size above 1 means something already follows the opening bracket. On the first row the
    // size is 1, so no comma is written.
    expected_answer += (expected_answer.size() > 1 ? "," : "") + answer;
  }
  // Filled in table order, the order in which expected_answer was joined.
  std::vector<QueueEffect> all;
  for (const auto& c : cases) all.push_back(c.effect);
  EXPECT_EQ(queue_effects_to_json(all).dump(), expected_answer + "]");
  EXPECT_EQ(queue_effects_to_json({}).dump(), "[]");
  EXPECT_EQ(queue_effects_text(all), expected_answer + "]");
  EXPECT_EQ(queue_effects_text({}), "[]");
}

// The answer written as text, a snapshot's entries spliced from their cached
// texts, is the tree's text: alone or among other effects, with a queue
// whose texts reach beyond ASCII.
TEST(QueueEffectWriter, TheAnswerAsTextIsTheTreesText) {
  QueueState state;
  // The titles hold UTF-8 characters of two, three and four bytes, then a quote and a backslash
  // that JSON must escape. The id uses the size before the push, giving "id-0" to "id-3".
  for (const char* title : {"plain", "caf\u00e9 \u20ac", "\U0001F3B5 tune", "quote \" and \\"}) {
    QueueEntry entry = fixtures::make_entry("id-" + std::to_string(state.entries.size()));
    entry.card.title = title;
    state.entries.push_back(entry);
  }
  state.cursor = 2;
  state.revision = 9;
  const QueueSnapshot snapshot = make_queue_snapshot(state);
  // The snapshot stands alone, between two other effects, and after an empty snapshot, so both the
  // commas and the splicing are exercised on either side.
  const std::vector<std::vector<QueueEffect>> answers = {
      {effect::EmitSnapshot{snapshot}},
      {effect::EmitDelta{delta::CursorMoved{"id-2", 2, 9}}, effect::EmitSnapshot{snapshot},
       effect::SetTimer{TimerId::Dwell, 5000}},
      {effect::EmitSnapshot{QueueSnapshot{}}, effect::EmitSnapshot{snapshot}},
  };
  for (const auto& fx : answers) {
    EXPECT_EQ(queue_effects_text(fx), queue_effects_to_json(fx).dump()) << fx.size() << " effects";
  }
}
