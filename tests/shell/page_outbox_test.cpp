// The outbox between the emitting threads and one page: a page that is
// behind gets one batch at a time, the latest state per key, every other
// event in order up to the bounds, and a count of what was dropped.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorn/shell/core/page_outbox.hpp"

namespace vorn::shell {
namespace {

using Key = std::optional<std::string>;

// The calls of a batch's script, in order.
std::vector<std::string> calls_of(const PageOutbox::Batch& batch) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < batch.script.size()) {
    std::size_t end = batch.script.find(";\n", at);
    out.push_back(batch.script.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

TEST(PageOutbox, APageBehindGetsTheLatestStatePerKeyOnceAndEveryOtherEventInOrder) {
  PageOutbox box;
  EXPECT_TRUE(box.push("progress", Key("s1"), "p-s1-1")) << "the first event asks for a take";
  EXPECT_FALSE(box.push("log", std::nullopt, "log-1"));
  EXPECT_FALSE(box.push("progress", Key("s2"), "p-s2-1"));
  EXPECT_FALSE(box.push("progress", Key("s1"), "p-s1-2"));
  EXPECT_FALSE(box.push("log", std::nullopt, "log-2"));
  EXPECT_FALSE(box.push("snapshot", Key("s1"), "snap-1")) << "the same key of another event is another state";
  EXPECT_FALSE(box.push("snapshot", Key(""), "snap-empty-key"));

  auto first = box.take();
  ASSERT_TRUE(first);
  // A replaced state goes where its latest report came.
  EXPECT_EQ(calls_of(*first),
            (std::vector<std::string>{"log-1", "p-s2-1", "p-s1-2", "log-2", "snap-1", "snap-empty-key"}));
  EXPECT_EQ(first->events, 6u);
  EXPECT_EQ(first->dropped, 0u);

  // While the page runs the batch, a flood waits here and asks for nothing.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(box.push("progress", Key("s1"), "p-s1-" + std::to_string(i)));
  EXPECT_FALSE(box.take()) << "one batch in flight at a time";
  EXPECT_EQ(box.waiting(), 1u);
  box.done();
  auto second = box.take();
  ASSERT_TRUE(second);
  EXPECT_EQ(calls_of(*second), (std::vector<std::string>{"p-s1-999"}));
  box.done();
  EXPECT_FALSE(box.take()) << "nothing waits: the outbox goes idle";
  EXPECT_TRUE(box.push("log", std::nullopt, "log-3")) << "the next event asks for a take again";
  EXPECT_EQ(box.dropped(), 0u) << "a replaced state is not a dropped event";
}

TEST(PageOutbox, BeyondItsBoundsAnEventIsDroppedAndTheNextBatchSaysHowMany) {
  struct Case {
    const char* name;
    OutboxLimits limits;
    std::vector<std::pair<Key, std::string>> pushes;  // all of the event "e"
    std::vector<std::string> sent;
    std::uint64_t dropped;
  };
  const std::vector<Case> cases = {
      {"items", {.max_items = 2, .max_bytes = 1000}, {{{}, "a"}, {{}, "b"}, {{}, "c"}, {{}, "d"}}, {"a", "b"}, 2},
      {"bytes", {.max_items = 100, .max_bytes = 10}, {{{}, "aaaa"}, {{}, "bbbb"}, {{}, "cccc"}, {{}, "d"}},
       {"aaaa", "bbbb", "d"}, 1},
      {"a new key counts", {.max_items = 2, .max_bytes = 1000}, {{{}, "a"}, {Key("k"), "b"}, {Key("j"), "c"}},
       {"a", "b"}, 1},
      {"the latest state of a waiting key is kept at the bound",
       {.max_items = 2, .max_bytes = 1000},
       {{{}, "a"}, {Key("k"), "k1"}, {Key("k"), "k2"}, {{}, "b"}},
       {"a", "k2"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageOutbox box(c.limits);
    for (const auto& [key, call] : c.pushes) (void)box.push("e", key, call);
    auto batch = box.take();
    ASSERT_TRUE(batch);
    EXPECT_EQ(calls_of(*batch), c.sent);
    EXPECT_EQ(batch->dropped, c.dropped);
    EXPECT_EQ(box.dropped(), c.dropped);
    box.done();
    // The count is reported once.
    (void)box.push("e", std::nullopt, "later");
    auto next = box.take();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->dropped, 0u);
  }
}

TEST(PageOutbox, ABatchHoldsAsMuchTextAsItsBoundAndAtLeastOneEvent) {
  PageOutbox box({.max_items = 100, .max_bytes = 1000, .batch_bytes = 20});
  const std::string big(50, 'x');
  (void)box.push("e", std::nullopt, "aaaaaa");
  (void)box.push("e", std::nullopt, "bbbbbb");
  (void)box.push("e", std::nullopt, big);
  (void)box.push("e", std::nullopt, "cccccc");
  std::vector<std::vector<std::string>> batches;
  while (auto batch = box.take()) {
    batches.push_back(calls_of(*batch));
    box.done();
  }
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"aaaaaa", "bbbbbb"}, {big}, {"cccccc"}}));
}

// The budget of a batch follows how long the page took over the one before:
// a slow batch halves it down to its floor, a quick full one doubles it up
// to its bound, and one in between or not full leaves it.
TEST(PageOutbox, TheBatchBudgetFollowsThePagesTimePerBatch) {
  using std::chrono::milliseconds;
  PageOutbox box({.max_items = 1000,
                  .max_bytes = 100000,
                  .batch_bytes = 64,
                  .min_batch_bytes = 16,
                  .batch_time = std::chrono::microseconds(milliseconds(25))});
  for (int i = 0; i < 200; ++i) (void)box.push("e", std::nullopt, "eeeeee");  // 8 bytes each in a batch
  struct Step {
    milliseconds page_time;  // of the batch taken before
    std::size_t budget;
    std::size_t events;  // of the batch taken then
  };
  const Step steps[] = {
      {milliseconds(30), 32, 4},  // slow: halved
      {milliseconds(30), 16, 2},
      {milliseconds(90), 16, 2},  // the floor
      {milliseconds(20), 16, 2},  // neither slow nor quick
      {milliseconds(5), 32, 4},   // quick and full: doubled
      {milliseconds(5), 64, 8},
      {milliseconds(1), 64, 8},   // the bound
  };
  auto first = box.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->events, 8u);
  for (const auto& step : steps) {
    box.done(step.page_time);
    EXPECT_EQ(box.batch_budget(), step.budget) << step.page_time.count() << " ms";
    auto batch = box.take();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->events, step.events) << step.page_time.count() << " ms";
  }

  // A batch that took all that waited says nothing of a bigger one: a quick
  // page does not grow the budget for it.
  PageOutbox few({.max_items = 1000,
                  .max_bytes = 100000,
                  .batch_bytes = 64,
                  .min_batch_bytes = 16,
                  .batch_time = std::chrono::microseconds(milliseconds(25))});
  for (int round = 0; round < 2; ++round) {
    (void)few.push("e", std::nullopt, "eeeeee");
    (void)few.push("e", std::nullopt, "eeeeee");
    auto batch = few.take();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->events, 2u);
    few.done(round == 0 ? milliseconds(30) : milliseconds(1));
  }
  EXPECT_EQ(few.batch_budget(), 32u);
}

TEST(PageOutbox, APageThatIsLoadingAsksForNoTakeUntilItIsReady) {
  PageOutbox box;
  EXPECT_TRUE(box.push("e", std::nullopt, "a"));
  box.pause();  // the drain found the page loading
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(box.push("e", std::nullopt, "b")) << "no main-thread call per event";
  auto batch = box.take();  // the page said it is ready
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->events, 101u);
  box.done();
  box.clear();
  EXPECT_FALSE(box.take());
  EXPECT_EQ(box.waiting(), 0u);
}

// Threads reporting their own progress at once: one take is asked for, and
// it finds each thread's last report.
TEST(PageOutbox, ConcurrentReportersAskForOneTakeAndTheirLatestStatesArrive) {
  PageOutbox box;
  std::atomic<int> asked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&box, &asked, t] {
      for (int i = 0; i < 2000; ++i) {
        if (box.push("progress", Key("t" + std::to_string(t)), std::to_string(t) + ":" + std::to_string(i)))
          asked.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(asked.load(), 1);
  auto batch = box.take();
  ASSERT_TRUE(batch);
  auto calls = calls_of(*batch);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"0:1999", "1:1999", "2:1999", "3:1999"}));
}

// A state pushed unwritten stays so through take(): the taker has the
// batch it heads written on a thread of its own (the GTK thread must not
// spend a whole queue's text on it). Only the latest state of its key is
// written, the replaced ones are dropped unwritten, it keeps its place among
// the other events, and no other batch is taken while it is being written.
TEST(PageOutbox, ADeferredStateIsWrittenOnlyByTheBatchsWriterAndOnlyTheLatest) {
  PageOutbox box;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> written;
  auto deferred = [&](std::string text) {
    return [&, text] {
      std::lock_guard lock(mutex);
      written.emplace_back(text, std::this_thread::get_id());
      return text;
    };
  };
  auto written_now = [&] {
    std::lock_guard lock(mutex);
    return written;
  };
  EXPECT_TRUE(box.push("log", std::nullopt, "log-1"));
  for (int i = 1; i <= 100; ++i) EXPECT_FALSE(box.push_deferred("snapshot", "", deferred("snap-" + std::to_string(i))));
  EXPECT_FALSE(box.push("log", std::nullopt, "log-2"));
  EXPECT_EQ(box.waiting(), 3u);

  auto first = box.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(calls_of(*first), std::vector<std::string>{"log-1"});
  EXPECT_FALSE(first->unwritten);
  box.done();

  auto second = box.take();
  ASSERT_TRUE(second);
  EXPECT_TRUE(written_now().empty()) << "written by take(), on the taking thread";
  ASSERT_TRUE(second->unwritten);
  EXPECT_EQ(second->events, 2u);
  EXPECT_FALSE(box.take()) << "one batch in flight while it is written";
  // Newer states meanwhile wait, unwritten, for the next batch.
  EXPECT_FALSE(box.push_deferred("snapshot", "", deferred("snap-101")));
  EXPECT_FALSE(box.push_deferred("snapshot", "", deferred("snap-102")));

  std::thread writer([&] { PageOutbox::write(*second); });
  const std::thread::id writer_id = writer.get_id();
  writer.join();
  EXPECT_EQ(written_now(), (std::vector<std::pair<std::string, std::thread::id>>{{"snap-100", writer_id}}));
  EXPECT_FALSE(second->unwritten);
  EXPECT_EQ(calls_of(*second), (std::vector<std::string>{"snap-100", "log-2"}));
  box.done();

  auto third = box.take();
  ASSERT_TRUE(third);
  EXPECT_EQ(written_now().size(), 1u);
  PageOutbox::write(*third);
  EXPECT_EQ(calls_of(*third), std::vector<std::string>{"snap-102"});
  EXPECT_EQ(written_now().back().first, "snap-102");
  EXPECT_EQ(written_now().size(), 2u) << "snap-101 was replaced unwritten";
}

TEST(CoalesceRules, AnEventWithoutARuleHasNoKeyAndARuleCanBeReplaced) {
  CoalesceRules rules;
  const nlohmann::ordered_json payload{{"id", "s1"}};
  EXPECT_EQ(rules.key_of("progress", payload), std::nullopt);
  rules.add("progress", [](const nlohmann::ordered_json& p) { return std::optional<std::string>(p["id"]); });
  EXPECT_EQ(rules.key_of("progress", payload), Key("s1"));
  EXPECT_EQ(rules.key_of("progres", payload), std::nullopt);
  rules.add("progress", [](const nlohmann::ordered_json&) { return std::optional<std::string>(); });
  EXPECT_EQ(rules.key_of("progress", payload), std::nullopt);
}

}  // namespace
}  // namespace vorn::shell
