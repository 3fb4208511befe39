/*
 * Drives the queue host against fake ports and a hand-moved clock, so its timing rules are checked
 * to the millisecond without sleeping. Each port records what the host asked for or sets a
 * deadline, and advancing the world calls back into the host when a deadline falls due. Tests
 * dispatch events, move the clock, then compare the recorded events, writes, warm-ups and loop
 * modes with the host's own snapshot and dirty flag.
 */
#include <vorn/queue_host/host.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace vorn;
using namespace vorn::queue_host;
using namespace std::chrono_literals;
namespace pq = vorn::playback_queue;

namespace {

pq::QueueEntry host_entry(std::string id, pq::PlayableKind kind = pq::PlayableKind::Track,
                          std::optional<std::string> url = std::nullopt) {
  pq::QueueEntry e;
  // Copied, not moved, because the media id and the title below are built from it too.
  e.id = id;
  e.item.kind = kind;
  e.item.media_id = "m-" + id;
  e.item.playback_url = std::move(url);
  e.card.title = id;
  return e;
}

// The world around one host, in virtual time: the clock moves only when the
// test says so, and the dwell timer and the write-behind fire then, in order.
struct VirtualWorld {
  HostClock::time_point now{};
  std::vector<std::string> events;  // "name payload"
  std::vector<std::string> writes;  // snapshot texts on "disk"
  std::vector<std::string> warmed;
  std::vector<pq::Repeat> loops;
  // One slot, so starting a timer replaces the one before it; empty means none is running.
  std::optional<HostClock::time_point> timer_due;
  std::optional<HostClock::time_point> write_behind_due;
  int timers_started = 0;
  bool disk_full = false;

  // The ports capture this world by pointer, so it must outlive the host and stay where it is.
  // Each test declares it before the host for that reason.
  HostPorts ports() {
    HostPorts p;
    p.now = [this] { return now; };
    p.emit = [this](std::string_view name, const nlohmann::ordered_json& payload) {
      events.push_back(std::string(name) + " " + payload.dump());
    };
    // Recorded in the same "name payload" form as other events, so one list keeps the order
    // between the two kinds.
    p.emit_snapshot = [this](pq::QueueSnapshot s) {
      events.push_back(std::string(kSnapshotEvent) + " " + pq::serialize_queue_snapshot(s));
    };
    p.set_timer = [this](std::uint64_t ms) {
      ++timers_started;
      timer_due = now + std::chrono::milliseconds(ms);
    };
    p.cancel_timer = [this] { timer_due.reset(); };
    p.arm_write_behind = [this](std::chrono::milliseconds d) { write_behind_due = now + d; };
    p.warm_up = [this](std::string url) { warmed.push_back(std::move(url)); };
    p.sync_loop = [this](pq::Repeat r) { loops.push_back(r); };
    p.persist = [this](const pq::QueueSnapshot& s) -> Result<void, std::string> {
      // A failed write records nothing, so the list of writes counts successes only.
      if (disk_full) return fail(std::string("write: No space left on device"));
      writes.push_back(pq::serialize_queue_snapshot(s));
      return {};
    };
    return p;
  }

  // Moves the clock by `d`, firing what falls due on the way.
  void advance(QueueHost& host, std::chrono::milliseconds d) {
    const auto end = now + d;
    for (;;) {
      // Steps to the nearest deadline rather than straight to the end, so a callback sees the time
      // it was due and can set another deadline that still falls inside this advance. The end
      // itself is included: a timer due at 5000 ms fires when the clock reaches exactly 5000.
      auto next = end;
      if (timer_due && *timer_due < next) next = *timer_due;
      if (write_behind_due && *write_behind_due < next) next = *write_behind_due;
      now = next;
      // When both fall due at the same instant, the dwell timer goes first.
      if (timer_due && *timer_due <= now) {
        // Cleared before the call, because the dispatch may start the next timer and a later reset
        // would wipe it out.
        timer_due.reset();
        (void)host.dispatch(pq::event::TimerFired{});
      } else if (write_behind_due && *write_behind_due <= now) {
        // Also cleared first, so the host can arm the next attempt from inside the call. A new
        // delay has to be above zero, or this loop would not move on.
        write_behind_due.reset();
        host.write_behind_due();
      } else {
        return;
      }
    }
  }

  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.substr(0, e.find(' ')));
    return out;
  }
};

}  // namespace

TEST(QueueHostVirtualTime, EventsOfADispatchInEffectOrderThenASnapshot) {
  VirtualWorld w;
  QueueHost host(w.ports(), std::nullopt);
  auto fx = host.dispatch(pq::event::StartFrom{pq::context::Album{"a"},
                                               {host_entry("a"), host_entry("b", pq::PlayableKind::Track, "http://127.0.0.1:1/b"),
                                                host_entry("c")},
                                               std::nullopt});
  // Six effects and six events, but not the same six: the cancel raises no event, and the host
  // adds a closing snapshot.
  EXPECT_EQ(fx.size(), 6u);  // snapshot, cursor, cancel, load, preload, needs-more
  EXPECT_EQ(w.names(), (std::vector<std::string>{std::string(kSnapshotEvent), std::string(kDeltaEvent),
                                                 std::string(kLoadItemEvent), std::string(kPreloadNextEvent),
                                                 std::string(kNeedsMoreEvent), std::string(kSnapshotEvent)}));
  EXPECT_EQ(w.events[1], std::string(kDeltaEvent) + R"( {"type":"cursorMoved","entryId":"a","index":0,"revision":2})");
  // Finding the text at position 0 makes this a prefix check; the rest of the entry is left open.
  EXPECT_EQ(w.events[2].rfind(std::string(kLoadItemEvent) + R"( {"type":"loadItem","entry":{"id":"a")", 0), 0u);
  // Only the preloaded entry is warmed up; the one being loaded has no address here.
  EXPECT_EQ(w.warmed, std::vector<std::string>{"http://127.0.0.1:1/b"});

  // A dispatch that changes nothing still reports a snapshot; a window
  // request raises no event of its own.
  w.events.clear();
  (void)host.dispatch(pq::event::JumpTo{"nope"});
  (void)host.dispatch(pq::event::StartFrom{pq::context::List{"l"}, {}, std::nullopt});
  // The jump to an unknown id gives one snapshot. The empty start gives two, its own and the
  // closing one.
  EXPECT_EQ(w.names(), (std::vector<std::string>{std::string(kSnapshotEvent), std::string(kSnapshotEvent),
                                                 std::string(kSnapshotEvent)}));
  // A preload without a stream address makes no request.
  (void)host.dispatch(pq::event::AppendEntries{{host_entry("x"), host_entry("y")}, pq::EntryOrigin::Context, true});
  // The list was not cleared, so the one item is still the address from the first dispatch.
  EXPECT_EQ(w.warmed.size(), 1u);
}

TEST(QueueHostVirtualTime, TheFourHundredMillisecondRuleAndTheWriteBehind) {
  VirtualWorld w;
  QueueHost host(w.ports(), std::nullopt);
  // The host was built at 0 ms, and the first interval is measured from there, although nothing
  // has been written yet.
  w.advance(host, 100ms);
  (void)host.dispatch(pq::event::SetRepeat{pq::Repeat::All});  // 100 ms after the start: not yet
  EXPECT_TRUE(w.writes.empty());
  EXPECT_TRUE(host.dirty());
  w.advance(host, 300ms);
  (void)host.dispatch(pq::event::SetRepeat{pq::Repeat::One});  // exactly 400 ms: still not
  EXPECT_TRUE(w.writes.empty());
  w.advance(host, 1ms);
  (void)host.dispatch(pq::event::SetRepeat{pq::Repeat::Off});  // 401 ms: written
  ASSERT_EQ(w.writes.size(), 1u);
  // The single write carries the latest state: three repeat changes, so revision 3.
  EXPECT_NE(w.writes[0].find(R"("revision":3)"), std::string::npos);
  EXPECT_FALSE(host.dirty());
  w.advance(host, 100ms);
  (void)host.dispatch(pq::event::SetRepeat{pq::Repeat::All});  // 100 ms later: left dirty
  EXPECT_EQ(w.writes.size(), 1u);
  // The last change came at 501 ms, so its write-behind is due at 1501. This stops at 1500, one
  // millisecond short.
  w.advance(host, 999ms);
  EXPECT_EQ(w.writes.size(), 1u);
  w.advance(host, 1ms);  // 1 s after the last dispatch
  ASSERT_EQ(w.writes.size(), 2u);
  EXPECT_NE(w.writes[1].find(R"("repeat":"all","revision":4)"), std::string::npos);
  EXPECT_FALSE(host.dirty());
  // A flush with nothing changed writes nothing.
  host.flush();
  EXPECT_EQ(w.writes.size(), 2u);
}

TEST(QueueHostVirtualTime, AFailedWriteStaysDirtyUntilAWriteSucceeds) {
  VirtualWorld w;
  QueueHost host(w.ports(), std::nullopt);
  w.disk_full = true;
  // Past the 400 ms limit, so the dispatch itself tries to write and meets the full disk.
  w.advance(host, 500ms);
  (void)host.dispatch(pq::event::SetShuffle{true});
  EXPECT_TRUE(host.dirty());
  w.advance(host, 5s);  // the write-behind keeps trying
  EXPECT_TRUE(host.dirty());
  w.disk_full = false;
  host.flush();
  EXPECT_FALSE(host.dirty());
  // The one write is the flush after space came back; the earlier attempts left no record.
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_NE(w.writes[0].find(R"("order":{"type":"shuffled")"), std::string::npos);
}

TEST(QueueHostVirtualTime, RestoreWritesAtOnceAndStopsTheDwellTimer) {
  VirtualWorld w;
  QueueHost host(w.ports(), std::nullopt);
  (void)host.dispatch(pq::event::StartFrom{pq::context::Album{"a"},
                                           {host_entry("p", pq::PlayableKind::Photo), host_entry("q")}, std::nullopt});
  // The photo at the front started a dwell timer, which gives the restore something to stop.
  ASSERT_TRUE(w.timer_due);
  w.events.clear();
  w.loops.clear();
  pq::QueueSnapshot snap;
  snap.entries = {host_entry("r")};
  snap.cursor = 0;
  snap.repeat = pq::Repeat::One;
  snap.revision = 9;
  host.restore(snap);
  EXPECT_FALSE(w.timer_due);
  EXPECT_EQ(w.names(), std::vector<std::string>{std::string(kSnapshotEvent)});
  EXPECT_EQ(w.loops, std::vector<pq::Repeat>{pq::Repeat::One});
  // The clock still stands at 0 ms, so the start wrote nothing and this write is the restore's,
  // made without waiting for the 400 ms to pass.
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0], pq::serialize_queue_snapshot(snap));
  // The restored revision stays 9; restoring does not count as a further change.
  EXPECT_EQ(host.snapshot(), snap);
}

TEST(QueueHostVirtualTime, APhotoAdvancesAfterItsDwellAndTimersAreReplaced) {
  VirtualWorld w;
  QueueHost host(w.ports(), std::nullopt);
  (void)host.dispatch(pq::event::StartFrom{
      pq::context::Album{"a"}, {host_entry("p1", pq::PlayableKind::Photo), host_entry("p2", pq::PlayableKind::Photo)},
      std::nullopt});
  EXPECT_EQ(w.timers_started, 1);
  w.advance(host, 4999ms);
  EXPECT_EQ(host.snapshot().cursor, 0u);
  // Jumping back loads again: the timer is cancelled and started anew.
  (void)host.dispatch(pq::event::JumpTo{"p1"});
  EXPECT_EQ(w.timers_started, 2);
  w.advance(host, 4999ms);
  // The clock is at 9998 ms. The first timer would have fired at 5000, so an unmoved cursor shows
  // that it was replaced; the new one is due at 9999.
  EXPECT_EQ(host.snapshot().cursor, 0u);
  w.advance(host, 1ms);
  EXPECT_EQ(host.snapshot().cursor, 1u);
  EXPECT_EQ(w.timers_started, 3);  // the second photo's dwell
  // At the end the dwell expiry ends the queue; no further timer.
  w.advance(host, 5s);
  EXPECT_FALSE(w.timer_due);
  // The last event is the closing snapshot, with the cursor still on the second photo rather than
  // cleared or wrapped to the first.
  EXPECT_NE(w.events.back().find(R"("cursor":1)"), std::string::npos);
}

TEST(QueueHostVirtualTime, AStoredSnapshotIsRestoredQuietly) {
  VirtualWorld w;
  pq::QueueSnapshot snap;
  snap.entries = {host_entry("a")};
  snap.cursor = 0;
  snap.repeat = pq::Repeat::All;
  QueueHost host(w.ports(), snap);
  // The loop mode is the one thing passed on at construction, since the player has to match the
  // stored repeat setting. No event is raised and nothing is written, as the state already equals
  // what was stored.
  EXPECT_EQ(w.loops, std::vector<pq::Repeat>{pq::Repeat::All});
  EXPECT_TRUE(w.events.empty());
  EXPECT_TRUE(w.writes.empty());
  EXPECT_FALSE(host.dirty());
  EXPECT_EQ(host.snapshot(), snap);
}
