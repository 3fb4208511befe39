/*
 * Pins down how the playback queue turns events into effect lists. Most checks render a whole
 * Effects list into one line of short tokens and compare it with an expected string, so the order
 * and revision of effects count as much as their presence. A table runs single events from
 * hand-built states, smaller tests call the shuffle, policy, load, needs-more and restore
 * functions directly, and two seeded random runs check rules that hold across long sequences. The
 * state builders go through restore_queue, which sets a state up without emitting anything.
 */
#include <vorn/playback_queue/core.hpp>
#include <vorn/playback_queue/order.hpp>

#include "queue_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>

using namespace vorn::playback_queue;
using vorn::playback_queue::fixtures::make_entries;
using vorn::playback_queue::fixtures::make_entry;

namespace {

// One short token per effect, so a whole effect list reads as one line.
std::string token(const QueueEffect& e) {
  // A value that differs from the usual one adds a "?" instead of being printed, so a plain
  // "load:e0" also proves start 0 with autoplay on, and a plain "preload:e1" proves a lead of 8000
  // ms. The last branch takes whatever type is left as a delta, so a new effect type needs its own
  // branch before it.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, effect::LoadItem>)
          return "load:" + x.entry.id + (x.start_ms == 0 && x.autoplay ? "" : "?");
        else if constexpr (std::is_same_v<T, effect::PreloadNext>)
          return "preload:" + x.entry.id + (x.lead_ms == 8000 ? "" : "?");
        else if constexpr (std::is_same_v<T, effect::RequestWindow>)
          return "window:" + std::to_string(x.offset) + "," + std::to_string(x.limit);
        else if constexpr (std::is_same_v<T, effect::QueueNeedsMore>)
          return "more:" + std::to_string(x.remaining);
        else if constexpr (std::is_same_v<T, effect::QueueEnded>)
          return "ended:" + x.last.id + ":" + std::string(ended_reason_text(x.reason));
        else if constexpr (std::is_same_v<T, effect::SetTimer>)
          return "timer:" + std::to_string(x.after_ms);
        else if constexpr (std::is_same_v<T, effect::CancelTimer>)
          return "cancel";
        else if constexpr (std::is_same_v<T, effect::EmitSnapshot>)
          return "snap@" + std::to_string(x.snapshot.revision) +
                 (x.snapshot.cursor ? "c" + std::to_string(*x.snapshot.cursor) : "");
        else
          return std::visit(
              [](const auto& d) -> std::string {
                using D = std::decay_t<decltype(d)>;
                // The revision closes each delta token, so "cursor:e1#1@2" reads as entry e1 at
                // list index 1, reported as revision 2. Snapshots put it first and add the cursor
                // after a "c": "snap@1c0" is revision 1 with the cursor at 0, and "snap@1" has no
                // cursor.
                const std::string rev = "@" + std::to_string(d.revision);
                if constexpr (std::is_same_v<D, delta::CursorMoved>)
                  return "cursor:" + d.entry_id + "#" + std::to_string(d.index) + rev;
                else if constexpr (std::is_same_v<D, delta::EntryAdded>)
                  return "added:" + d.entry.id + "#" + std::to_string(d.index) + rev;
                else if constexpr (std::is_same_v<D, delta::EntryRemoved>)
                  return "removed:" + d.entry_id + rev;
                else if constexpr (std::is_same_v<D, delta::EntryMoved>)
                  return "moved:" + std::to_string(d.from) + "-" + std::to_string(d.to) + rev;
                else if constexpr (std::is_same_v<D, delta::RepeatChanged>)
                  return "repeat:" + std::string(repeat_text(d.repeat)) + rev;
                else
                  return std::string("order:") + (std::holds_alternative<order::Linear>(d.order) ? "linear" : "shuffled") +
                         rev;
              },
              x.delta);
      },
      e);
}

// No token is empty, so an empty result means that no effect was emitted; the table relies on this
// for events that must do nothing.
std::string tokens(const Effects& fx) {
  std::string out;
  for (const auto& e : fx) out += (out.empty() ? "" : " ") + token(e);
  return out;
}

// A state holding `n` entries of `kind` with the cursor at `cursor` (its
// policy derived as a selection would) and a list context.
QueueState state_with(std::size_t n, PlayableKind kind = PlayableKind::Track,
                      std::optional<std::uint64_t> cursor = std::nullopt, bool with_context = true) {
  // The policy comes from the entry under the cursor, so a cursor that is absent or past the end
  // leaves the state without one. Passing false for the context keeps needs-more tokens out of the
  // expected list, because that check stays silent without a context.
  QueueSnapshot snap;
  snap.entries = share_entries(make_entries(n, kind));
  snap.cursor = cursor;
  if (with_context) snap.context = context::List{"l"};
  QueueState s;
  restore_queue(s, std::move(snap));
  return s;
}

// The cursor is a list index, not a place in the play order. With the order 2, 4, 0, 3, 1, cursor
// 3 stands at the fourth place: the next entry is 1 and the previous one is 0.
QueueState shuffled_five(std::uint64_t cursor, Repeat repeat = Repeat::Off) {
  QueueState s = state_with(5, PlayableKind::Video, cursor, false);
  s.order = order::Shuffled{1, shuffle_permutation(5, 1)};  // 2, 4, 0, 3, 1
  s.repeat = repeat;
  return s;
}

// The source is what DropForeignOrigin compares; nullopt stands for an entry that has none.
QueueEntry sourced(std::string id, std::optional<std::string> source) {
  return make_entry(std::move(id), PlayableKind::Track, std::move(source));
}

}  // namespace

// Literal orders fix the algorithm itself, so a change that still gives a valid permutation, but
// another one, fails here.
TEST(ShufflePermutation, ReproducesTheKnownOrders) {
  EXPECT_EQ(shuffle_permutation(5, 1), (std::vector<std::uint64_t>{2, 4, 0, 3, 1}));
  EXPECT_EQ(shuffle_permutation(10, 7), (std::vector<std::uint64_t>{1, 5, 9, 6, 3, 0, 7, 8, 2, 4}));
  EXPECT_EQ(shuffle_permutation(2, 1), (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(shuffle_permutation(0, 9), std::vector<std::uint64_t>{});
  EXPECT_EQ(shuffle_permutation(1, 9), std::vector<std::uint64_t>{0});
  // Different seeds need not give different orders: 2 and 3 agree for ten entries.
  EXPECT_EQ(shuffle_permutation(10, 2), shuffle_permutation(10, 3));
  // The largest seed must still give a true permutation. After sorting, position i has to hold i,
  // which rules out both a repeated and a missing index among the 1000.
  auto big = shuffle_permutation(1000, std::numeric_limits<std::uint64_t>::max());
  std::sort(big.begin(), big.end());
  for (std::uint64_t i = 0; i < big.size(); ++i) ASSERT_EQ(big[i], i);
}

// The expected values are positional, so reordering the fields of AdvancePolicy changes what these
// rows compare. The first is the dwell time that shows up as "timer:5000" for photos. The second
// is the low-water mark: a track asks for more once 3 or fewer entries remain.
TEST(AdvancePolicy, TableByKind) {
  EXPECT_EQ(policy_for(PlayableKind::Track), (AdvancePolicy{std::nullopt, 3, true, true, true, false}));
  EXPECT_EQ(policy_for(PlayableKind::Episode), (AdvancePolicy{std::nullopt, 1, true, false, true, false}));
  EXPECT_EQ(policy_for(PlayableKind::Movie), (AdvancePolicy{std::nullopt, 1, false, false, true, true}));
  EXPECT_EQ(policy_for(PlayableKind::Video), (AdvancePolicy{std::nullopt, 1, true, true, true, false}));
  EXPECT_EQ(policy_for(PlayableKind::Photo), (AdvancePolicy{5000, 1, true, true, false, false}));
}

// Every event, in the states that tell its rules apart: the effect list it
// yields and, where it matters, what the state holds afterwards.
TEST(QueueReducer, EffectTable) {
  // A row builds its state afresh through setup, applies one event, and compares the tokens. The
  // optional check looks at what tokens cannot show, such as the user queue or the stored order;
  // left null, it is skipped.
  struct Case {
    const char* name;
    std::function<QueueState()> setup;
    QueueEvent event;
    std::string effects;
    std::function<void(const QueueState&)> check = nullptr;
  };
  auto fresh = [] { return QueueState{}; };
  // Wraps a setup so that its state starts from a chosen revision. The capture is by value because
  // the returned closure runs later, when rev and f are gone.
  auto at_rev = [](std::uint64_t rev, std::function<QueueState()> f) {
    return [=] {
      QueueState s = f();
      s.revision = rev;
      return s;
    };
  };
  const std::vector<Case> cases = {
      {"startFrom at the second of three", fresh,
       event::StartFrom{context::Album{"x"}, make_entries(3), "e1"},
       "snap@1 cursor:e1#1@2 cancel load:e1 preload:e2 more:1"},
      {"startFrom with an unknown start", fresh, event::StartFrom{context::Album{"x"}, make_entries(2), "zz"},
       "snap@1 cursor:e0#0@2 cancel load:e0 preload:e1 more:1"},
      {"startFrom empty asks for a window", fresh, event::StartFrom{context::Album{"x"}, {}, std::nullopt},
       "snap@1 window:0,200"},
      {"startFrom resets repeat, order and user queue", [] {
         // Starts from a state with repeat, shuffle and a queued id all set, so that the check can
         // tell a reset from a default. The single photo also shows the dwell timer following the
         // load, with no preload since nothing comes after it.
         QueueState s = shuffled_five(0, Repeat::One);
         s.user_queue = {"e1"};
         return s;
       },
       event::StartFrom{context::Album{"x"}, make_entries(1, PlayableKind::Photo), std::nullopt},
       "snap@1 cursor:e0#0@2 cancel load:e0 timer:5000 more:0",
       [](const QueueState& s) {
         EXPECT_EQ(s.repeat, Repeat::Off);
         EXPECT_TRUE(std::holds_alternative<order::Linear>(s.order));
         EXPECT_TRUE(s.user_queue.empty());
       }},
      {"replaceContext starts at the first", fresh, event::ReplaceContext{context::Album{"x"}, make_entries(2)},
       "snap@1 cursor:e0#0@2 cancel load:e0 preload:e1 more:1"},
      {"replaceContext empty", fresh, event::ReplaceContext{context::Album{"x"}, {}}, "snap@1"},
      {"appendEntries with autoplay on a fresh queue", fresh,
       event::AppendEntries{make_entries(2), EntryOrigin::AutoSuggested, true},
       "added:e0#0@1 added:e1#1@2 cursor:e0#0@3 cancel load:e0 preload:e1",
       [](const QueueState& s) { EXPECT_EQ(s.entries[1]->origin, EntryOrigin::AutoSuggested); }},
      {"appendEntries clears and re-checks needs-more", [] {
         // With the flag still set the check would stay silent, so "more:1" proves that appending
         // cleared it first. Autoplay is requested too, but the queue already has a current entry,
         // so nothing is loaded.
         QueueState s = state_with(1, PlayableKind::Track, 0);
         s.needs_more_pending = true;
         return s;
       },
       event::AppendEntries{{make_entry("n")}, EntryOrigin::Context, true}, "added:n#1@1 more:1"},
      {"appendEntries of a present id keeps both", [] { return state_with(1, PlayableKind::Track, 0, false); },
       event::AppendEntries{{make_entry("e0")}, EntryOrigin::Context, false}, "added:e0#1@1",
       [](const QueueState& s) { EXPECT_EQ(s.entries.size(), 2u); }},
      {"windowLoaded skips present ids and raises the revision once", [] { return state_with(1); },
       event::WindowLoaded{0, {make_entry("e0"), make_entry("n"), make_entry("n")}}, "snap@1",
       [](const QueueState& s) {
         // The batch holds e0, n and n again. e0 is already listed and the second n repeats the
         // first, so one entry joins and the list ends at two, reported by one snapshot instead of
         // one delta per entry.
         EXPECT_EQ(s.entries.size(), 2u);
         EXPECT_FALSE(s.cursor);
       }},
      {"windowLoaded leaves needs-more pending", [] {
         // One entry remains after the window arrives, which is within a track's low water of 3.
         // The missing "more:1" therefore shows that the pending flag was kept and no second
         // request went out.
         QueueState s = state_with(1, PlayableKind::Track, 0);
         s.needs_more_pending = true;
         return s;
       },
       event::WindowLoaded{5, {make_entry("n")}}, "snap@1c0", [](const QueueState& s) { EXPECT_TRUE(s.needs_more_pending); }},
      {"playNext on an empty queue", fresh, event::PlayNext{}, ""},
      {"playNext takes the user queue first", [] {
         // Linear order would give e1; the queued e3 wins and is taken as a jump to its list index
         // 3. It is the last entry, hence no preload.
         QueueState s = state_with(4, PlayableKind::Track, 0, false);
         s.user_queue = {"e3"};
         return s;
       },
       event::PlayNext{}, "cursor:e3#3@1 cancel load:e3"},
      {"playNext drops one stale queued id", [] {
         QueueState s = state_with(3, PlayableKind::Track, 0, false);
         // One call takes one id off the user queue. "gone" is not in the list, so the call falls
         // back to the linear next entry, e1, instead of trying e2, which stays queued for the
         // following call.
         s.user_queue = {"gone", "e2"};
         return s;
       },
       event::PlayNext{}, "cursor:e1#1@1 cancel load:e1 preload:e2",
       [](const QueueState& s) { EXPECT_EQ(s.user_queue, std::deque<std::string>{"e2"}); }},
      {"playNext at the end ends on a skip", [] { return state_with(2, PlayableKind::Track, 1, false); },
       event::PlayNext{}, "ended:e1:userSkip"},
      {"playNext at the end under repeat all", [] {
         // Same position as the row before, but repeat all wraps from index 1 to index 0 instead
         // of ending the queue.
         QueueState s = state_with(2, PlayableKind::Track, 1, false);
         s.repeat = Repeat::All;
         return s;
       },
       event::PlayNext{}, "cursor:e0#0@1 cancel load:e0 preload:e1"},
      {"playNext in shuffled order", [] { return shuffled_five(3); }, event::PlayNext{},
       "cursor:e1#1@1 cancel load:e1"},
      {"playNext at the permutation's end", [] { return shuffled_five(1); }, event::PlayNext{}, "ended:e1:userSkip"},
      {"playNext at the permutation's end under repeat all", [] { return shuffled_five(1, Repeat::All); },
       event::PlayNext{}, "cursor:e2#2@1 cancel load:e2 preload:e4"},
      {"playNext with the cursor outside the permutation", [] {
         // The permutation covers indexes 0 to 4 and the cursor is 5, so it has no place in the
         // play order and therefore no successor. The queue ends with the entry it was on.
         QueueState s = shuffled_five(0);
         s.entries.push_back(make_entry("late", PlayableKind::Video));
         s.cursor = 5;
         return s;
       },
       event::PlayNext{}, "ended:late:userSkip"},
      {"playNext to a permutation value past the end loads nothing", [] {
         // From cursor 0 the order leads to 7 in a list of three. The cursor does move to 7, but
         // with no entry there no cursor delta is emitted, and the load step gets no further than
         // cancelling the timer.
         QueueState s = state_with(3, PlayableKind::Track, 0, false);
         s.order = order::Shuffled{1, {0, 7, 1}};
         return s;
       },
       event::PlayNext{}, "cancel", [](const QueueState& s) { EXPECT_EQ(s.cursor, 7u); }},
      {"a cursor of 2^64-1 has no next entry", [] {
         // Adding one to this cursor would wrap round to 0 and make the first entry look like the
         // next one, so next_index has to report none. No QueueEnded follows either, as there is
         // no current entry to name in it.
         QueueState s = state_with(3, PlayableKind::Track, std::nullopt, false);
         s.cursor = std::numeric_limits<std::uint64_t>::max();
         return s;
       },
       event::PlayNext{}, "", [](const QueueState& s) { EXPECT_FALSE(next_index(s)); }},
      {"playPrevious without a cursor", [] { return state_with(2); }, event::PlayPrevious{}, ""},
      {"playPrevious at the start", [] { return state_with(2, PlayableKind::Track, 0, false); }, event::PlayPrevious{}, ""},
      {"playPrevious linear", [] { return state_with(3, PlayableKind::Track, 2, false); }, event::PlayPrevious{},
       "cursor:e1#1@1 cancel load:e1 preload:e2"},
      {"playPrevious shuffled", [] { return shuffled_five(3); }, event::PlayPrevious{},
       "cursor:e0#0@1 cancel load:e0 preload:e3"},
      {"playPrevious shuffled at list 0, permutation 2", [] { return shuffled_five(0); }, event::PlayPrevious{},
       "cursor:e4#4@1 cancel load:e4 preload:e0"},
      {"playPrevious at the permutation's start", [] { return shuffled_five(2); }, event::PlayPrevious{}, ""},
      {"jumpTo the current entry loads it again", [] { return state_with(2, PlayableKind::Track, 0, false); },
       event::JumpTo{"e0"}, "cursor:e0#0@1 cancel load:e0 preload:e1"},
      {"jumpTo an unknown id", [] { return state_with(2, PlayableKind::Track, 0); }, event::JumpTo{"zz"}, ""},
      {"queueNext of a new entry", [] { return state_with(1, PlayableKind::Track, 0, false); },
       event::QueueNext{make_entry("q")}, "added:q#1@1",
       [](const QueueState& s) { EXPECT_EQ(s.user_queue, std::deque<std::string>{"q"}); }},
      {"queueNext of a present entry emits nothing", [] { return state_with(3, PlayableKind::Track, 0, false); },
       event::QueueNext{make_entry("e2")}, "",
       [](const QueueState& s) {
         // Only the user queue changes. Since no delta reports that, the revision has to stay
         // where it was, or a receiver would see a gap in the numbering.
         EXPECT_EQ(s.user_queue, std::deque<std::string>{"e2"});
         EXPECT_EQ(s.revision, 0u);
       }},
      {"remove the current last entry of three", [] { return state_with(3, PlayableKind::Track, 2, false); },
       event::Remove{"e2"}, "removed:e2@1 cancel load:e1", [](const QueueState& s) { EXPECT_EQ(s.cursor, 1u); }},
      {"remove the only entry", [] { return state_with(1, PlayableKind::Track, 0, false); }, event::Remove{"e0"},
       "removed:e0@1 ended:e0:userSkip", [](const QueueState& s) { EXPECT_FALSE(s.cursor); }},
      {"remove before the cursor", [] { return state_with(6, PlayableKind::Track, 4, false); }, event::Remove{"e1"},
       "removed:e1@1", [](const QueueState& s) { EXPECT_EQ(s.cursor, 3u); }},
      {"remove takes the id out of the user queue", [] {
         // The id is queued twice and both occurrences go, leaving e2. The current entry e0 is
         // untouched, so nothing is loaded.
         QueueState s = state_with(3, PlayableKind::Track, 0, false);
         s.user_queue = {"e1", "e2", "e1"};
         return s;
       },
       event::Remove{"e1"}, "removed:e1@1", [](const QueueState& s) { EXPECT_EQ(s.user_queue, std::deque<std::string>{"e2"}); }},
      {"remove the current: the next entry's own kind decides its dwell", [] {
         // After e0 goes, the photo slides into index 0 while the cursor number stays the same.
         // The policy must still be derived anew: keeping the track's would leave out the dwell
         // timer.
         QueueState s = state_with(1, PlayableKind::Track, 0, false);
         s.entries.push_back(make_entry("p", PlayableKind::Photo));
         return s;
       },
       event::Remove{"e0"}, "removed:e0@1 cancel load:p timer:5000"},
      {"remove an unknown id", [] { return state_with(2, PlayableKind::Track, 0); }, event::Remove{"zz"}, ""},
      {"clear keeps the current entry as a single context", [] {
         // Every field that clear might touch is set beforehand. The current entry e3 moves from
         // index 3 to index 0, which is the "c0" in the token, and playback is not reloaded.
         QueueState s = shuffled_five(3, Repeat::All);
         s.user_queue = {"e1"};
         s.needs_more_pending = true;
         return s;
       },
       event::Clear{}, "snap@1c0",
       [](const QueueState& s) {
         ASSERT_EQ(s.entries.size(), 1u);
         EXPECT_EQ(s.entries[0]->id, "e3");
         EXPECT_EQ(s.context, QueueContext(context::Single{"m-e3"}));
         // Repeat outlives a clear, while the order, the user queue and the pending flag are
         // reset.
         EXPECT_EQ(s.repeat, Repeat::All);
         EXPECT_TRUE(std::holds_alternative<order::Linear>(s.order));
         EXPECT_TRUE(s.user_queue.empty());
         EXPECT_FALSE(s.needs_more_pending);
       }},
      {"clear without a current entry", [] { return state_with(2); }, event::Clear{}, ""},
      {"move forward over the cursor", [] { return state_with(3, PlayableKind::Track, 1); }, event::Move{0, 2},
       "moved:0-2@1", [](const QueueState& s) { EXPECT_EQ(s.cursor, 0u); }},
      {"move backward over the cursor", [] { return state_with(3, PlayableKind::Track, 1); }, event::Move{2, 0},
       "moved:2-0@1", [](const QueueState& s) {
         // The cursor follows its entry and not its number: taking index 2 to the front pushes the
         // current entry from 1 to 2. The forward move from 0 to 2 pulls it from 1 to 0 in the
         // same way.
         EXPECT_EQ(s.cursor, 2u);
         EXPECT_EQ(s.entries[0]->id, "e2");
       }},
      {"move the current entry", [] { return state_with(3, PlayableKind::Track, 0); }, event::Move{0, 2}, "moved:0-2@1",
       [](const QueueState& s) { EXPECT_EQ(s.cursor, 2u); }},
      {"move in place still counts", [] { return state_with(3); }, event::Move{1, 1}, "moved:1-1@1"},
      {"move out of range", [] { return state_with(5); }, event::Move{1, 5}, ""},
      {"setRepeat", [] { return state_with(1); }, event::SetRepeat{Repeat::All}, "repeat:all@1"},
      {"setShuffle on at revision 41", at_rev(41, [] { return state_with(5); }), event::SetShuffle{true},
       "order:shuffled@42",
       [](const QueueState& s) {
         // The seed is the revision the change itself produces: 41 becomes 42, and 42 is both the
         // seed and the number in the token. At 2^64-1 the unsigned counter wraps, so the seed and
         // the revision are both 0.
         EXPECT_EQ(s.order, Order(order::Shuffled{42, shuffle_permutation(5, 42)}));
       }},
      {"setShuffle at revision 2^64-1 seeds 0", at_rev(std::numeric_limits<std::uint64_t>::max(), [] { return state_with(3); }),
       event::SetShuffle{true}, "order:shuffled@0",
       [](const QueueState& s) { EXPECT_EQ(std::get<order::Shuffled>(s.order).seed, 0u); }},
      {"setShuffle off keeps the cursor", [] { return shuffled_five(3); }, event::SetShuffle{false}, "order:linear@1",
       [](const QueueState& s) {
         // Turning shuffle off changes what follows, not what is current: after index 3 comes 4 in
         // list order, where the shuffled order had 1.
         EXPECT_EQ(s.cursor, 3u);
         EXPECT_EQ(next_index(s), 4u);
       }},
      {"currentEnded by the engine on a photo", [] { return state_with(2, PlayableKind::Photo, 0); },
       event::CurrentEnded{EndReason::EngineEnded}, ""},
      {"currentEnded by dwell on a photo", [] { return state_with(2, PlayableKind::Photo, 0, false); },
       event::CurrentEnded{EndReason::DwellElapsed}, "cursor:e1#1@1 cancel load:e1 timer:5000"},
      {"currentEnded on a movie ends naturally", [] { return state_with(2, PlayableKind::Movie, 0); },
       event::CurrentEnded{EndReason::Completed}, "ended:e0:natural", [](const QueueState& s) { EXPECT_EQ(s.cursor, 0u); }},
      {"currentEnded on a movie advances while queued", [] {
         // A movie does not move on by itself at its end, but a non-empty user queue makes it do
         // so. The stale "gone" is enough: it is dropped, and the step then goes to the linear
         // next entry e1.
         QueueState s = state_with(3, PlayableKind::Movie, 0, false);
         s.user_queue = {"gone", "e2"};
         return s;
       },
       event::CurrentEnded{EndReason::Completed}, "cursor:e1#1@1 cancel load:e1 preload:e2"},
      {"currentEnded under repeat one replays a track", [] {
         // A replay runs the load step without moving the cursor, so there is no cursor delta and
         // the revision stays. No preload follows, because the entry that plays next is the same
         // one.
         QueueState s = state_with(2, PlayableKind::Track, 0, false);
         s.repeat = Repeat::One;
         return s;
       },
       event::CurrentEnded{EndReason::Completed}, "cancel load:e0"},
      {"currentEnded under repeat one moves an episode on", [] {
         // An episode's policy does not take part in repeat one, so its end advances to e1 as if
         // repeat were off.
         QueueState s = state_with(2, PlayableKind::Episode, 0, false);
         s.repeat = Repeat::One;
         return s;
       },
       event::CurrentEnded{EndReason::EngineEnded}, "cursor:e1#1@1 cancel load:e1"},
      {"currentEnded without a policy on a photo by the engine", [] {
         // Even with no stored policy, an engine end on a photo must not advance; a photo moves on
         // when its dwell elapses.
         QueueState s = state_with(2, PlayableKind::Photo, 0, false);
         s.policy.reset();
         return s;
       },
       event::CurrentEnded{EndReason::EngineEnded}, ""},
      {"currentEnded with a cursor past the end", [] { return state_with(2, PlayableKind::Track, 5); },
       event::CurrentEnded{EndReason::Completed}, ""},
      {"currentEnded on an empty queue under repeat one", [] {
         // Repeat one leads straight to the load step, which cancels the timer before it looks for
         // an entry and then finds none.
         QueueState s;
         s.repeat = Repeat::One;
         return s;
       },
       event::CurrentEnded{EndReason::Completed}, "cancel"},
      {"currentApproachingEnd", [] { return state_with(3, PlayableKind::Track, 0); }, event::CurrentApproachingEnd{},
       "more:2 preload:e1"},
      {"currentApproachingEnd under repeat one", [] {
         // The cursor at 5 of 9 leaves 9 - 5 - 1 = 3 entries, exactly the low water, so the
         // request goes out. At cursor 4 there are 4 left and it does not. Repeat one suppresses
         // the preload but not the request.
         QueueState s = state_with(9, PlayableKind::Track, 5);
         s.repeat = Repeat::One;
         return s;
       },
       event::CurrentApproachingEnd{}, "more:3"},
      {"needs-more counts at most low water", [] { return state_with(9, PlayableKind::Track, 4); },
       event::CurrentApproachingEnd{}, "preload:e5"},
      {"playlistAdvanced to another entry", [] { return state_with(3, PlayableKind::Track, 0); },
       event::PlaylistAdvanced{"m-e1"}, "cursor:e1#1@1 preload:e2 more:1"},
      {"playlistAdvanced to the current entry", [] { return state_with(3, PlayableKind::Track, 0); },
       event::PlaylistAdvanced{"m-e0"}, ""},
      {"playlistAdvanced to an unknown media id", [] { return state_with(3, PlayableKind::Track, 0); },
       event::PlaylistAdvanced{"m-zz"}, ""},
      {"timerFired advances a track", [] { return state_with(3, PlayableKind::Track, 0, false); },
       event::TimerFired{TimerId::Dwell}, "cursor:e1#1@1 cancel load:e1 preload:e2"},
      {"snapshotRequested", [] { return state_with(2, PlayableKind::Track, 1); }, event::SnapshotRequested{}, "snap@0c1"},
      {"dropForeignOrigin keeps the current entry", [] {
         // c comes from another source and goes; b has no source and stays. Losing c ahead of the
         // cursor moves it from 3 to 2. The user queue loses c and also "none", which matches no
         // entry.
         QueueState s;
         s.entries = {sourced("a", "x"), sourced("b", std::nullopt), sourced("c", "y"), sourced("d", "x")};
         s.cursor = 3;
         s.user_queue = {"c", "a", "none"};
         return s;
       },
       event::DropForeignOrigin{"x"}, "snap@1c2",
       [](const QueueState& s) {
         ASSERT_EQ(s.entries.size(), 3u);
         EXPECT_EQ(s.user_queue, std::deque<std::string>{"a"});
       }},
      {"dropForeignOrigin dropping the current entry", [] {
         // The current entry itself is foreign. The snapshot goes out first, already without a
         // cursor, and QueueEnded then names b although b is no longer in the list.
         QueueState s;
         s.entries = {sourced("a", "x"), sourced("b", "y")};
         s.cursor = 1;
         return s;
       },
       event::DropForeignOrigin{"x"}, "snap@1 ended:b:userSkip"},
  };
  // Token mismatches do not stop the loop, so one run reports all failing rows. A fatal assertion
  // inside check leaves just that callback, and the trace adds the row's name to its message.
  for (const auto& c : cases) {
    QueueState s = c.setup();
    const Effects fx = apply_queue_mutation(s, c.event);
    EXPECT_EQ(tokens(fx), c.effects) << c.name;
    if (c.check) {
      SCOPED_TRACE(c.name);
      c.check(s);
    }
  }
}

// Calls the steps that the events are built from directly, to reach states that a single event
// would blur.
TEST(QueueReducer, LoadStepAndNeedsMoreBuildingBlocks) {
  QueueState empty;
  Effects fx;
  load_current(empty, fx);
  EXPECT_EQ(tokens(fx), "cancel");
  EXPECT_FALSE(peek_next_entry(empty));

  // Three entries remain, so the first call asks for more and sets the pending flag; the second
  // call finds the flag set and adds nothing.
  QueueState s = state_with(9, PlayableKind::Track, 5);
  fx.clear();
  check_needs_more(s, fx);
  check_needs_more(s, fx);
  EXPECT_EQ(tokens(fx), "more:3");

  // A policy and a context with no entries: nothing remains.
  QueueState none;
  // With no entries and no cursor the remaining count has to come out as 0 and not wrap below
  // zero, since it is an unsigned quantity in the token.
  none.policy = policy_for(PlayableKind::Track);
  none.context = context::Album{"a"};
  fx.clear();
  check_needs_more(none, fx);
  EXPECT_EQ(tokens(fx), "more:0");

  // Selecting one past the end moves the cursor and nothing else.
  QueueState t = state_with(2, PlayableKind::Track, 0);
  // Index 2 is one past the end of two entries. The cursor takes the value, but the policy stays
  // the track's and no revision is spent, as no delta goes out.
  fx.clear();
  select_entry(t, 2, fx);
  EXPECT_TRUE(fx.empty());
  EXPECT_EQ(t.cursor, 2u);
  EXPECT_EQ(t.revision, 0u);
  EXPECT_EQ(t.policy, policy_for(PlayableKind::Track));
}

TEST(QueueReducer, RestoreDerivesThePolicyAndEmitsNothing) {
  QueueState s;
  // Set beforehand so that the check after the restore can tell clearing from a default.
  s.needs_more_pending = true;
  QueueSnapshot snap;
  snap.entries = share_entries(make_entries(2, PlayableKind::Photo));
  snap.cursor = 1;
  snap.revision = 77;
  restore_queue(s, snap);
  EXPECT_EQ(s.policy, policy_for(PlayableKind::Photo));
  EXPECT_FALSE(s.needs_more_pending);
  // Taking a snapshot of the restored state must give back the one put in, revision 77 included; a
  // restore does not count as a change of its own.
  EXPECT_EQ(make_queue_snapshot(s), snap);
  // Two entries make 2 the first cursor past the end. With no entry there, the policy of the
  // earlier restore has to be dropped and not carried over.
  snap.cursor = 2;
  restore_queue(s, snap);
  EXPECT_FALSE(s.policy);
  // Linear, repeat off, nothing queued: a natural end from there emits nothing.
  EXPECT_TRUE(apply_queue_mutation(s, event::CurrentEnded{EndReason::Completed}).empty());
}

// Random event sequences against the invariants that hold whatever the
// state: deltas of one call count up by one from the revision before them,
// every loaded, preloaded or selected entry is in the queue, the load step
// keeps its order, and the state's revision is the last one reported.
TEST(QueueReducer, RandomSequencesKeepTheInvariants) {
  const char* env = std::getenv("VORN_QUEUE_RANDOM_STEPS");
  const long steps = env ? std::atol(env) : 20000;
  // The fixed seed lets a failure come back on a rerun of the same binary, and the step number in
  // the message says where. The environment variable changes the length of the run, not the seed.
  std::mt19937_64 rng(20261216);
  auto pick = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
  const PlayableKind kinds[] = {PlayableKind::Track, PlayableKind::Episode, PlayableKind::Movie, PlayableKind::Video,
                                PlayableKind::Photo};
  auto random_entry = [&] {
    // Ids come from just twelve values, so duplicates build up in the list. The media id is drawn
    // separately, so two entries can share one of the two and differ in the other.
    QueueEntry e = make_entry("id" + std::to_string(pick(12)), kinds[pick(5)],
                              pick(3) == 0 ? std::optional<std::string>("s" + std::to_string(pick(2))) : std::nullopt);
    e.item.media_id = "m" + std::to_string(pick(12));
    return e;
  };
  auto random_entries = [&] {
    std::vector<QueueEntry> out(pick(6));
    for (auto& e : out) e = random_entry();
    return out;
  };
  // Draws from thirteen values where entries use twelve, so "id12" matches nothing and the
  // unknown-id paths are reached too. PlaylistAdvanced does the same with "m12".
  auto random_id = [&] { return "id" + std::to_string(pick(13)); };
  auto random_event = [&]() -> QueueEvent {
    // The bound has to match the number of branches: 0 to 17 are the cases and 18 falls to the
    // default. A new event needs a higher bound as well as a case, or it is never drawn.
    switch (pick(19)) {
      case 0: return event::StartFrom{context::Album{"a"}, random_entries(), pick(2) ? std::optional(random_id()) : std::nullopt};
      case 1: return event::ReplaceContext{context::List{"l"}, random_entries()};
      case 2: return event::AppendEntries{random_entries(), EntryOrigin::AutoSuggested, pick(2) == 0};
      case 3: return event::WindowLoaded{0, random_entries()};
      case 4: return event::PlayNext{};
      case 5: return event::PlayPrevious{};
      case 6: return event::JumpTo{random_id()};
      case 7: return event::QueueNext{random_entry()};
      case 8: return event::Remove{random_id()};
      case 9: return event::Clear{};
      // Both positions run up to 7 whatever the list length, so some moves are out of range and
      // must do nothing.
      case 10: return event::Move{pick(8), pick(8)};
      case 11: return event::SetRepeat{static_cast<Repeat>(pick(3))};
      case 12: return event::SetShuffle{pick(3) != 0};
      case 13: return event::CurrentEnded{static_cast<EndReason>(pick(4))};
      case 14: return event::CurrentApproachingEnd{};
      case 15: return event::PlaylistAdvanced{"m" + std::to_string(pick(13))};
      case 16: return event::TimerFired{};
      case 17: return event::SnapshotRequested{};
      default: return event::DropForeignOrigin{"s" + std::to_string(pick(2))};
    }
  };
  // Compares whole entries and not ids, since several entries in these lists can share an id.
  auto contains = [](const QueueState& s, const QueueEntry& e) {
    return std::find(s.entries.begin(), s.entries.end(), e) != s.entries.end();
  };

  QueueState s;
  for (long step = 0; step < steps; ++step) {
    if (pick(500) == 0) {
      // Now and then a snapshot that does not fit its entries.
      QueueSnapshot snap = make_queue_snapshot(s);
      // Gives a cursor of 2^64-1 in about a quarter of these restores and one from 0 to 9
      // otherwise, plus a three-place order whose values may repeat or lie past the list. The
      // events that follow must cope with such a state.
      snap.cursor = pick(4) == 0 ? std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max()) : pick(10);
      snap.order = order::Shuffled{pick(100), {pick(9), pick(9), pick(9)}};
      restore_queue(s, snap);
    }
    // Copied after a possible restore, so the revision count below starts from the restored value.
    const QueueState before = s;
    const QueueEvent ev = random_event();
    const Effects fx = apply_queue_mutation(s, ev);
    const std::string where = "step " + std::to_string(step) + " " + std::string(queue_event_tag(ev)) + ": " + tokens(fx);
    std::uint64_t revision = before.revision;
    bool reported = false;
    for (std::size_t i = 0; i < fx.size(); ++i) {
      const QueueEffect& e = fx[i];
      if (const auto* d = std::get_if<effect::EmitDelta>(&e)) {
        // Starts from the revision before the call and goes up by exactly one per delta, so
        // skipped and repeated numbers both fail.
        ASSERT_EQ(delta_revision(d->delta), revision + 1) << where;
        revision = delta_revision(d->delta);
        reported = true;
        if (const auto* c = std::get_if<delta::CursorMoved>(&d->delta)) {
          ASSERT_LT(c->index, s.entries.size()) << where;
        }
      } else if (const auto* sn = std::get_if<effect::EmitSnapshot>(&e)) {
        // A snapshot sets a new base for the deltas after it, as in "snap@1 cursor:e1#1@2".
        revision = sn->snapshot.revision;
        reported = true;
        // The text spliced from cached entry texts is the tree form's text.
        ASSERT_EQ(serialize_queue_snapshot(sn->snapshot), queue_snapshot_to_json(sn->snapshot).dump()) << where;
      } else if (const auto* l = std::get_if<effect::LoadItem>(&e)) {
        ASSERT_TRUE(contains(s, l->entry)) << where;
        // Guards the look at the previous effect; a load in first place would already break the
        // rule that the timer is cancelled before it.
        ASSERT_GT(i, 0u) << where;
        ASSERT_TRUE(std::holds_alternative<effect::CancelTimer>(fx[i - 1])) << where;
        // After the load: a timer, a preload, a needs-more, each at most once, in that order.
        std::size_t j = i + 1;
        if (j < fx.size() && std::holds_alternative<effect::SetTimer>(fx[j])) ++j;
        if (j < fx.size() && std::holds_alternative<effect::PreloadNext>(fx[j])) ++j;
        if (j < fx.size() && std::holds_alternative<effect::QueueNeedsMore>(fx[j])) ++j;
        ASSERT_EQ(j, fx.size()) << where;
      } else if (const auto* p = std::get_if<effect::PreloadNext>(&e)) {
        ASSERT_TRUE(contains(s, p->entry)) << where;
      } else if (const auto* q = std::get_if<effect::QueueEnded>(&e)) {
        // The named entry may have left during this call, as when the only entry is removed, or
        // may still be listed, as when a skip runs off the end. Either state may therefore hold
        // it.
        ASSERT_TRUE(contains(before, q->last) || contains(s, q->last)) << where;
      }
    }
    // Ties the state to what was reported: the last number sent out is the state's own, and a call
    // that reported nothing must leave the revision alone.
    if (reported) ASSERT_EQ(s.revision, revision) << where;
    else ASSERT_EQ(s.revision, before.revision) << where;
  }
}

// A shuffled queue's play order is shared as its entries are: a snapshot
// holds the very positions the state holds. Random dispatches (reshuffles,
// shuffle off, restores of earlier snapshots, list edits, plays) give the
// orders a plain vector model gives, and leave every snapshot taken along
// the way as it was taken.
TEST(QueueSnapshot, APlayOrderIsSharedAndEarlierSnapshotsKeepTheirs) {
  using Positions = std::vector<std::uint64_t>;
  std::mt19937_64 rng(20261217);
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  // Copies the shared positions into a plain vector that later changes to the state cannot reach.
  // Linear order gives nullopt, which stays distinct from a shuffled order of no entries.
  auto positions_of = [](const Order& o) -> std::optional<Positions> {
    const auto* shuffled = std::get_if<order::Shuffled>(&o);
    if (!shuffled) return std::nullopt;
    return Positions(shuffled->perm.begin(), shuffled->perm.end());
  };
  // Keeps the serialized text and the model next to the snapshot, so that a later change to shared
  // storage shows up as a difference from them.
  struct Kept {
    QueueSnapshot snapshot;
    std::string text;
    std::optional<Positions> model;
  };
  QueueState s = state_with(700, PlayableKind::Track, 0);
  std::optional<Positions> model;  // the state's positions, or none while linear
  std::vector<Kept> kept;
  for (int step = 0; step < 400; ++step) {
    const QueueState before = s;
    // Values 0 and 1 shuffle, and 7 plays the next entry. So does 2 when its second draw is not 0,
    // and 3 while no snapshot has been kept yet.
    const unsigned what = pick(8);
    std::string where = "step " + std::to_string(step) + " event " + std::to_string(what);
    if (what == 0 || what == 1) {
      (void)apply_queue_mutation(s, event::SetShuffle{true});
      // Works out the expected order independently: the length is the list's before the event, and
      // the seed is the revision that the event will produce.
      model = shuffle_permutation(before.entries.size(), before.revision + 1);
    } else if (what == 2 && pick(3) == 0) {
      (void)apply_queue_mutation(s, event::SetShuffle{false});
      model.reset();
    } else if (what == 3 && !kept.empty()) {
      const Kept& k = kept[pick(kept.size())];
      restore_queue(s, k.snapshot);
      // The restored state takes over the play order of that earlier moment, so the model goes
      // back with it.
      model = k.model;
    } else if (what == 4) {
      (void)apply_queue_mutation(s, event::Move{pick(s.entries.size()), pick(s.entries.size())});
    } else if (what == 5) {
      (void)apply_queue_mutation(s, event::AppendEntries{{make_entry("n" + std::to_string(step))},
                                                         EntryOrigin::UserQueued, false});
    } else if (what == 6) {
      (void)apply_queue_mutation(s, event::PlayPrevious{});
    } else {
      (void)apply_queue_mutation(s, event::PlayNext{});
    }
    // Moves, appends and plays do not touch the model, so this also proves that they leave the
    // positions alone. After an append to 700 shuffled entries the order still holds 700 places.
    ASSERT_EQ(positions_of(s.order), model) << where;
    const QueueSnapshot snap = make_queue_snapshot(s);
    if (model && !model->empty()) {
      // Compares addresses, not values: equal contents in separate storage would fail. The test
      // for an empty model keeps perm[0] from being read when there is no first position.
      ASSERT_EQ(&std::get<order::Shuffled>(snap.order).perm[0], &std::get<order::Shuffled>(s.order).perm[0])
          << where << ": the snapshot copied the play order";
    }
    // Keeps about one step in ten, or some forty of the 400, spread over the run so that many
    // later changes follow most of them.
    if (pick(10) == 0) kept.push_back({snap, serialize_queue_snapshot(snap), model});
  }
  // Makes sure that the loop below has enough snapshots to look at; with none it would pass
  // without checking anything.
  ASSERT_GT(kept.size(), 10u);
  for (const auto& k : kept) {
    // Runs after all the changes are done, so a write through shared positions at some later step
    // would show up here in a snapshot taken earlier.
    EXPECT_EQ(positions_of(k.snapshot.order), k.model);
    EXPECT_EQ(serialize_queue_snapshot(k.snapshot), k.text);
  }
}
