// The event bus: handler order and owners (plugin ids and single loads),
// clearing, payload parsing, failing
// and throwing handlers, handlers that call back into the bus, and the
// locking guarantees between threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "events/bus.hpp"
#include "log_capture.hpp"
#include "vorn/shell/headless/headless.hpp"

namespace vorn::events {
namespace {

using vorn::log::Level;
using Json = nlohmann::json;
constexpr std::string_view kTarget = "Vorn::events::bus";

// Generous bound for "did not deadlock"; only a hang reaches it.
constexpr auto kHangBound = std::chrono::seconds(30);

// Each test gets its own app, bus and log capture. Handlers made by recorder() append to calls,
// which take_calls() drains, while sent() drains what the app was given for the web views. A test
// can therefore check both ends of an emission separately.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = shell::HeadlessApp::build(shell::AppBuilder{}, shell::AppContext{});
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null app or
    // bus.
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
    bus = std::make_unique<EventBus>(*app);
  }

  /// A handler that records "label(payload)" and succeeds.
  EventHandler recorder(std::string label) {
    return [this, label](const Payload& p) -> std::expected<void, std::string> {
      record(label + "(" + p.dump() + ")");
      return {};
    };
  }
  // Locked because handlers run on whichever thread emits, which in some tests is not the test's
  // own.
  void record(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
  // Hands over the calls and leaves the list empty, so each check sees only what came after the
  // previous one.
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  /// Runs `fn` on its own thread; false when it has not finished within the
  /// bound (a deadlock). The stuck thread keeps using the bus and the app, so
  /// they are then leaked rather than destroyed under it.
  bool finishes(std::function<void()> fn) {
    // Shared with the detached thread, which may outlive this call: after a time-out the promise
    // must still exist when a late fn() returns.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([fn = std::move(fn), done] {
      fn();
      done->set_value();
    }).detach();
    if (finished.wait_for(kHangBound) == std::future_status::ready) return true;
    (void)bus.release();
    (void)app.release();
    return false;
  }
  // Lists the emissions as "event=payload" in the order the app got them, then clears them, so a
  // second call without a new emission gives an empty list.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& e : app->emitted()) out.push_back(e.event + "=" + e.payload.dump());
    app->clear_emitted();
    return out;
  }

  vorn::testing::LogCapture logs;
  std::unique_ptr<shell::HeadlessApp> app;
  // Built on *app and declared after it, so it is destroyed first.
  std::unique_ptr<EventBus> bus;
  std::mutex mutex;
  std::vector<std::string> calls;
};

// Six handlers share "a", from three plugins and one without an owner. The two of "p2" fail, one
// by returning an error and one by throwing, and "p3" is subscribed after them: its label in the
// results shows that a failure does not end the loop.
TEST_F(BusTest, EmissionRules) {
  bus->subscribe_for_plugin("p1", "a", recorder("p1#1"));
  bus->subscribe_unowned("a", recorder("u"));
  bus->subscribe_for_plugin("p1", "a", recorder("p1#2"));
  bus->subscribe_for_plugin("p2", "a", [](const Payload&) -> std::expected<void, std::string> {
    return std::unexpected("disk full");
  });
  bus->subscribe_for_plugin("p2", "a", [](const Payload&) -> std::expected<void, std::string> {
    throw std::runtime_error("boom");
  });
  bus->subscribe_for_plugin("p3", "a", recorder("p3"));
  bus->subscribe_for_plugin("p1", "with space", recorder("space"));
  bus->subscribe_for_plugin("p1", "with.dot", recorder("dot"));
  // Subscription order, not grouped by owner: "u" stays between the two handlers of "p1". The
  // handlers of "p2" record nothing and show up only as the 2 errors of each "a" case.
  const std::vector<std::string> all_of_a = {"p1#1", "u", "p1#2", "p3"};

  struct Case {
    const char* event;
    const char* payload;
    std::vector<std::string> handlers;  // labels called, in order
    const char* handler_payload;         // as the handlers get it
    const char* sent_payload;            // nullptr: nothing reaches the web views
    int warnings;
    int errors;
  };
  // Handlers get the parsed value, so "  [1, 2]  " arrives as "[1,2]", and keys keep their order,
  // "z" before "a". Broken, empty, trailing-text and non-UTF-8 input becomes null with one warning
  // and is still delivered. Names without a handler still reach the web views; names with a space
  // or a dot reach their handlers only, without a log line.
  const Case cases[] = {
      {"a", R"({"k":1})", all_of_a, R"({"k":1})", R"({"k":1})", 0, 2},
      {"a", R"(  [1, 2]  )", all_of_a, "[1,2]", "[1,2]", 0, 2},
      {"a", R"({"z":1,"a":2})", all_of_a, R"({"z":1,"a":2})", R"({"z":1,"a":2})", 0, 2},
      {"a", "not json", all_of_a, "null", "null", 1, 2},
      {"a", "", all_of_a, "null", "null", 1, 2},
      {"a", R"({"k":1} x)", all_of_a, "null", "null", 1, 2},
      {"a", "\"\xff\"", all_of_a, "null", "null", 1, 2},
      {"ab", "1", {}, "1", "1", 0, 0},
      {"a:b", "1", {}, "1", "1", 0, 0},
      {"A", "1", {}, "1", "1", 0, 0},
      {"nobody", "true", {}, "true", "true", 0, 0},
      {"with space", "1", {"space"}, "1", nullptr, 0, 0},
      {"with.dot", "1", {"dot"}, "1", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " <- " + c.payload);
    // The cases share one bus and one log capture; without this the counts of warnings and errors
    // would add up from case to case.
    logs.clear();
    bus->emit(c.event, c.payload);
    std::vector<std::string> expected_calls;
    for (const auto& h : c.handlers) expected_calls.push_back(h + "(" + c.handler_payload + ")");
    EXPECT_EQ(take_calls(), expected_calls);
    if (c.sent_payload) {
      EXPECT_EQ(sent(), std::vector<std::string>{std::string(c.event) + "=" + c.sent_payload});
    } else {
      EXPECT_TRUE(sent().empty());
    }
    auto warnings = logs.find(kTarget, Level::Warn, "EventBus received invalid JSON from plugin; emitting Null");
    EXPECT_EQ(warnings.size(), static_cast<std::size_t>(c.warnings));
    if (!warnings.empty()) {
      EXPECT_NE(warnings[0].find(std::string("event=") + c.event), std::string::npos);
    }
    auto errors = logs.find(kTarget, Level::Error, std::string("❌ Event handler failed for ") + c.event + ": ");
    // Fatal on a mismatch, because the lines below index errors[0] and errors[1].
    ASSERT_EQ(errors.size(), static_cast<std::size_t>(c.errors));
    if (c.errors == 2) {
      EXPECT_EQ(errors[0], "❌ Event handler failed for a: disk full");
      EXPECT_NE(errors[1].find("boom"), std::string::npos);
    }
  }
}

TEST_F(BusTest, ClearRemovesExactOwnerOnly) {
  bus->subscribe_for_plugin("p1", "a", recorder("p1"));
  bus->subscribe_for_plugin("p10", "a", recorder("p10"));
  bus->subscribe_unowned("a", recorder("u"));
  bus->subscribe_for_plugin("p1", "only-p1", recorder("p1-only"));
  bus->subscribe_for_plugin("P1", "a", recorder("P1"));

  struct Step {
    const char* clear;
    std::size_t a_handlers;
    bool only_p1_present;
    int removed;  // 0: no log line
  };
  // The steps build on each other and cannot be reordered. "a" starts with 4 handlers: "p1",
  // "p10", "u" and "P1". Clearing "p1" takes one from "a" (4 to 3) and the one on "only-p1", hence
  // removed is 2; "p10" and "P1" then take one each, which leaves "u".
  const Step steps[] = {
      {"p", 4, true, 0},     // a prefix of "p1" and "p10" is not their id
      {"nobody", 4, true, 0},
      {"p1", 3, false, 2},   // "only-p1" leaves the table with its last handler
      {"p1", 3, false, 0},
      {"p10", 2, false, 1},
      {"P1", 1, false, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.clear);
    logs.clear();
    bus->clear_plugin_handlers(s.clear);
    EXPECT_EQ(bus->handler_count("a"), s.a_handlers);
    EXPECT_EQ(bus->handler_count("only-p1") > 0, s.only_p1_present);
    // An event name counts only while it has a handler: 2 names until "only-p1" loses its last
    // one, then 1.
    EXPECT_EQ(bus->event_name_count(), s.only_p1_present ? 2u : 1u);
    auto lines = logs.find(kTarget, Level::Info, "🗑️ Cleared EventBus handlers for unloaded plugin");
    if (s.removed == 0) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(std::string("plugin_id=") + s.clear), std::string::npos);
      EXPECT_NE(lines[0].find("removed=" + std::to_string(s.removed)), std::string::npos);
    }
  }
  // Unowned handlers survive every clear, and events still reach them and the web views.
  bus->emit("a", "1");
  EXPECT_EQ(take_calls(), std::vector<std::string>{"u(1)"});
  EXPECT_EQ(sent(), std::vector<std::string>{"a=1"});
}

// Two loads of one id: closing one owner removes that load's handlers only
// and refuses it later subscriptions; clearing by id removes every load's.
TEST_F(BusTest, ClosingAnOwnerRemovesThatLoadOnly) {
  // Both owners carry the id "p" but are distinct values, so the bus can tell two loads of the
  // same plugin apart.
  const auto live = bus->open_owner("p");
  const auto refused = bus->open_owner("p");
  EXPECT_NE(live, refused);
  EXPECT_TRUE(bus->subscribe_owned(live, "a", recorder("live")));
  EXPECT_TRUE(bus->subscribe_owned(refused, "a", recorder("refused")));
  EXPECT_TRUE(bus->subscribe_owned(refused, "only-refused", recorder("refused-only")));

  bus->close_owner(refused);
  EXPECT_EQ(bus->handler_count("a"), 1u);
  EXPECT_EQ(bus->handler_count("only-refused"), 0u);
  EXPECT_EQ(bus->event_name_count(), 1u);
  auto lines = logs.find(kTarget, Level::Info, "🗑️ Cleared EventBus handlers for unloaded plugin");
  ASSERT_EQ(lines.size(), 1u);
  // One handler from "a" and one from "only-refused" make 2. The line names the plugin id, which
  // both loads share.
  EXPECT_NE(lines[0].find("plugin_id=p removed=2"), std::string::npos) << lines[0];
  EXPECT_FALSE(bus->subscribe_owned(refused, "a", recorder("late")));
  bus->close_owner(refused);  // again: nothing
  bus->emit("a", "1");
  EXPECT_EQ(take_calls(), std::vector<std::string>{"live(1)"});

  // Clearing goes by id and so also reaches the handler of the owner that is still open. Closing
  // that owner afterwards finds no handlers to remove, yet must still make later subscriptions
  // fail.
  bus->clear_plugin_handlers("p");
  EXPECT_EQ(bus->handler_count("a"), 0u);
  bus->close_owner(live);
  EXPECT_FALSE(bus->subscribe_owned(live, "a", recorder("late")));
}

TEST_F(BusTest, LibraryUpdatedDebugLines) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"plugin:vorn-server:library_updated", 2}, {"library_updated", 2}, {"library-updated", 0}, {"a", 0}};
  for (const auto& [event, lines] : cases) {
    SCOPED_TRACE(event);
    logs.clear();
    bus->emit(event, R"({"id":7})");
    // The two kinds of debug line are counted together: a name containing "library_updated" gives
    // 2 in sum, with or without the prefix, while the hyphenated spelling gives 0.
    EXPECT_EQ(logs.find(kTarget, Level::Debug, "📡 EventBus emitting library_updated").size() +
                  logs.find(kTarget, Level::Debug, "📡 EventBus emit result").size(),
              lines);
  }
}

TEST_F(BusTest, ThrowingHandlerLeavesBusUsable) {
  bus->subscribe_for_plugin("bad", "t", [](const Payload&) -> std::expected<void, std::string> {
    throw 42;  // not even a std::exception
  });
  bus->subscribe_unowned("t", recorder("after"));
  // Repeated to show that the throwing handler stays subscribed and is called each time: 3 errors,
  // 3 calls of the handler after it and 3 events sent.
  for (int i = 0; i < 3; ++i) bus->emit("t", "1");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"after(1)", "after(1)", "after(1)"}));
  EXPECT_EQ(sent().size(), 3u);
  EXPECT_EQ(logs.find(kTarget, Level::Error, "❌ Event handler failed for t: ").size(), 3u);
  // Clearing, subscribing and emitting again shows that the exceptions left neither a held lock
  // nor an unfinished emission behind.
  bus->clear_plugin_handlers("bad");
  bus->subscribe_unowned("t2", recorder("t2"));
  bus->emit("t2", "2");
  EXPECT_EQ(take_calls(), std::vector<std::string>{"t2(2)"});
}

// A handler that emits, subscribes, clears and queries on its own thread.
TEST_F(BusTest, ReentrantCallsDoNotDeadlock) {
  struct Sentinel {
    EventBus* bus;
    ~Sentinel() { bus->emit("sentinel-gone", "0"); }  // a destructor using the bus
  };
  // The pointer is moved into the "victim" handler below, so the handler's capture becomes its
  // owner. When the watch expires, the bus has really destroyed the handler and not just stopped
  // calling it.
  auto sentinel = std::make_shared<Sentinel>(bus.get());
  std::weak_ptr<Sentinel> watch = sentinel;

  bus->subscribe_for_plugin("p", "outer", [this](const Payload& p) -> std::expected<void, std::string> {
    record("outer1(" + p.dump() + ")");
    bus->emit("inner", R"({"from":"outer"})");
    bus->subscribe_unowned("outer", recorder("late"));
    // Counts 3: this handler, "victim", which is cleared only on the next line, and "late", which
    // is in the table at once although the running loop does not call it.
    record("count=" + std::to_string(bus->handler_count("outer")));
    // Destroying the victim's capture runs ~Sentinel, which emits from inside the clear. That
    // emission queues behind "inner", so "gone(0)" is recorded last.
    bus->clear_plugin_handlers("victim");
    return {};
  });
  bus->subscribe_for_plugin("victim", "outer", [s = std::move(sentinel), this](const Payload&)
                                                   -> std::expected<void, std::string> {
    record("victim");
    return {};
  });
  bus->subscribe_unowned("inner", recorder("inner"));
  bus->subscribe_unowned("sentinel-gone", recorder("gone"));

  ASSERT_TRUE(finishes([this] { bus->emit("outer", "1"); })) << "re-entrant call deadlocked";
  // The nested emission runs after the running loop; the victim, cleared
  // mid-loop, is skipped; the new subscriber waits for the next emission.
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"outer1(1)", "count=3", R"(inner({"from":"outer"}))",
                                                     "gone(0)"}));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(sent(), (std::vector<std::string>{"outer=1", R"(inner={"from":"outer"})", "sentinel-gone=0"}));

  // This round runs "outer1" again, which emits "inner" and subscribes one more "late", so the
  // test looks for "late(2)" alone and not for an exact list.
  bus->emit("outer", "2");
  auto second = take_calls();
  EXPECT_NE(std::find(second.begin(), second.end(), "late(2)"), second.end());
}

TEST_F(BusTest, SelfReemittingHandlerIsCut) {
  std::atomic<std::size_t> runs{0};
  bus->subscribe_unowned("echo", [&](const Payload&) -> std::expected<void, std::string> {
    ++runs;
    bus->emit("echo", "1");
    return {};
  });
  ASSERT_TRUE(finishes([this] { bus->emit("echo", "1"); }));
  // The first run comes from the test, the others from nested emissions up to the limit. Each run
  // emits once more, so the last one asks for one too many: with a limit of 3 there would be 4
  // runs, 4 nested requests and 1 dropped.
  EXPECT_EQ(runs.load(), 1 + EventBus::kMaxNestedEmissions);
  EXPECT_EQ(logs.find(kTarget, Level::Error, "❌ EventBus dropped 1 nested emissions").size(), 1u);
  // The dropped emission does not reach the web views either, so the number sent equals the number
  // of runs.
  EXPECT_EQ(sent().size(), 1 + EventBus::kMaxNestedEmissions);
  // The bus works normally afterwards.
  bus->subscribe_unowned("next", recorder("next"));
  bus->emit("next", "3");
  EXPECT_EQ(take_calls(), std::vector<std::string>{"next(3)"});
}

TEST_F(BusTest, ClearWaitsForRunningHandlerOfAnotherThread) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> release_f = release.get_future().share();
  std::atomic<bool> finished{false};
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> token_watch = token;
  // The handler's capture takes over the only strong reference to the token, so token_watch tells
  // whether the handler still exists.
  bus->subscribe_for_plugin("slowpoke", "slow", [&, token = std::move(token), release_f](const Payload&)
                                                    -> std::expected<void, std::string> {
    // A promise can be set only once, so this handler is made for a single run; a second one would
    // throw std::future_error here.
    started.set_value();
    release_f.wait();
    // Keeps the handler busy for a while after its release, so a clear that returned too early
    // would still find finished false.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
    return {};
  });

  std::thread emitter([this] { bus->emit("slow", "1"); });
  // The clear may start only once the handler is running. Otherwise it could remove the handler
  // before the emission gets to it, and there would be nothing to wait for.
  started.get_future().wait();
  std::atomic<bool> clear_returned{false};
  // Plain bools are enough for these two: the clearer writes them and the test reads them after
  // join(). clear_returned is read while that thread still runs and has to be atomic.
  bool finished_when_clear_returned = false;
  bool token_alive_after_clear = true;
  std::thread clearer([&] {
    bus->clear_plugin_handlers("slowpoke");
    finished_when_clear_returned = finished.load();
    token_alive_after_clear = !token_watch.expired();
    clear_returned = true;
  });
  // Give the clear time to reach the lock; a clear that did not wait would
  // return now, before the handler finished.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Not a fatal check: leaving the test here would destroy joinable threads, which ends the
  // process through std::terminate.
  EXPECT_FALSE(clear_returned.load());
  release.set_value();
  clearer.join();
  emitter.join();
  EXPECT_TRUE(finished_when_clear_returned);
  EXPECT_FALSE(token_alive_after_clear) << "the removed handler is destroyed before clear returns";
  bus->emit("slow", "2");
  EXPECT_EQ(bus->handler_count("slow"), 0u);
}

TEST_F(BusTest, ConcurrentHandlerLoopsDoNotOverlap) {
  int inside = 0;  // plain int: overlapping loops would race (and ThreadSanitizer says so)
  int max_inside = 0;
  int total = 0;
  for (int h = 0; h < 3; ++h) {
    bus->subscribe_unowned("c", [&](const Payload&) -> std::expected<void, std::string> {
      ++inside;
      max_inside = std::max(max_inside, inside);
      // Gives other threads a chance to run while inside is raised, so that loops which could
      // overlap are likely to do so.
      std::this_thread::yield();
      ++total;
      --inside;
      return {};
    });
  }
  constexpr int kThreads = 6;
  constexpr int kPerThread = 200;
  // Holds the threads back until all 6 have arrived, so their emissions compete from the first one
  // on.
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        bus->emit("c", std::to_string(i));
        // Changes the table while other threads emit. Each thread subscribes under its own id at
        // 0, 50, 100 and 150 and clears it at 25, 75, 125 and 175, so no churn handler remains.
        // "other" is not emitted here, so "x" is not recorded.
        if (i % 50 == 0) bus->subscribe_for_plugin("churn" + std::to_string(t), "other", recorder("x"));
        if (i % 50 == 25) bus->clear_plugin_handlers("churn" + std::to_string(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(max_inside, 1);
  // 6 threads with 200 emissions to 3 handlers make 3600 calls. A lost update of the plain int
  // would show here as a smaller total.
  EXPECT_EQ(total, kThreads * kPerThread * 3);
  EXPECT_EQ(app->emitted().size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST_F(BusTest, TypeTestThroughTheEmitterInterface) {
  plugin_api::EventEmitter& emitter = *bus;
  // The type test compares names: the bus's own name gives back the same object, another name
  // gives null.
  EXPECT_EQ(emitter.as_any().as<EventBus>(EventBus::kTypeName), bus.get());
  EXPECT_EQ(emitter.as_any().as<EventBus>("something else"), nullptr);
}

}  // namespace
}  // namespace vorn::events
