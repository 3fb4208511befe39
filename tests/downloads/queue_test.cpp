// The download queue: its transitions and their events, de-duplication,
// claims, the races the table settles, corrupt rows, and cancelling a
// running submission.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "downloads/queue/download_queue.hpp"
#include "downloads/support.hpp"

namespace vorn::testing::queue_tests {
namespace {

using download_queue::DownloadQueue;
using download_queue::QueueItem;
using download_queue::QueueItemStatus;

std::atomic<int64_t> g_now{1'800'000'000};
int64_t fake_now() { return g_now.load(); }

QueueItem new_item(const std::string& id, const std::string& key, int64_t due = 1'800'000'000) {
  QueueItem it;
  it.id = id;
  it.plugin_id = "quillrun";
  it.command = "create_from_url";
  it.args = nlohmann::ordered_json::parse(R"({"url":"magnet:)" + id + R"(","z":1,"a":2})");
  it.dedupe_key = key;
  it.max_attempts = 8;
  it.next_attempt_at = due;
  it.created_at = 1'799'999'000;
  it.updated_at = 1'799'999'000;
  it.display_name = "Item " + id;
  return it;
}

struct QueueFixture : DbFixture {
  std::shared_ptr<DownloadQueue> queue = DownloadQueue::open(db, fake_now).value();
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  QueueFixture() { queue->set_event_emitter(events); }

  /// The row's status, or "" when there is none.
  std::string row_status(const std::string& id) {
    auto g = db->lock();
    auto st = g->prepare_cached("SELECT status FROM download_queue_items WHERE id = ?1").value();
    st.bind(1, id);
    if (!st.step().value()) return "";
    return st.column_text(0).value_or("?");
  }
  /// Names of the events so far, each with the status its item shows.
  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    for (const auto& e : events->take()) {
      auto p = nlohmann::ordered_json::parse(e.payload);
      out.push_back(e.name + " " + p["item"]["status"].get<std::string>());
    }
    return out;
  }
};

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("(no error)") : r.error();
}

TEST(QueueTransitions, EachStepIsStoredAndAnnounced) {
  QueueFixture f;
  ASSERT_TRUE(f.queue->enqueue(new_item("a", "ka")).has_value());
  auto stored_events = f.events->take();
  ASSERT_EQ(stored_events.size(), 1u);
  auto payload = nlohmann::ordered_json::parse(stored_events[0].payload);
  std::vector<std::string> keys;
  for (auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"queueItemId", "pluginId", "item", "timestamp"}));
  EXPECT_EQ(payload["timestamp"], 1'800'000'000);
  EXPECT_EQ(payload["item"]["args"].dump(), R"({"url":"magnet:a","z":1,"a":2})");

  auto claimed = f.queue->claim_due("quillrun", 1, g_now);
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(f.row_status("a"), "submitting");
  f.queue->record_attempt_failure("a", "boom", g_now + 5, false, true);
  EXPECT_EQ(f.row_status("a"), "retry_scheduled");
  auto a = f.queue->get("a").value();
  EXPECT_EQ(a.attempts, 1u);
  EXPECT_EQ(a.last_error, "boom");
  EXPECT_EQ(a.next_attempt_at, g_now + 5);

  EXPECT_TRUE(f.queue->claim_due("quillrun", 1, g_now).empty());  // not due yet
  ASSERT_EQ(f.queue->claim_due("quillrun", 1, g_now + 5).size(), 1u);
  f.queue->record_attempt_failure("a", "not counted", g_now, false, false);
  EXPECT_EQ(f.queue->get("a")->attempts, 1u);
  ASSERT_EQ(f.queue->claim_due("quillrun", 1, g_now).size(), 1u);
  f.queue->record_attempt_failure("a", "given up", g_now + 9, true, true);
  EXPECT_EQ(f.row_status("a"), "failed");

  auto retried = f.queue->retry("a");
  ASSERT_TRUE(retried.has_value()) << retried.error();
  EXPECT_EQ(retried->attempts, 0u);
  EXPECT_EQ(retried->last_error, std::nullopt);
  EXPECT_EQ(retried->max_attempts, 8u);
  EXPECT_EQ(retried->created_at, 1'799'999'000);
  EXPECT_EQ(f.row_status("a"), "pending");

  ASSERT_EQ(f.queue->claim_due("quillrun", 1, g_now).size(), 1u);
  f.queue->mark_submitted("a", "quillrun:abc");
  EXPECT_EQ(f.row_status("a"), "");
  EXPECT_FALSE(f.queue->get("a").has_value());

  ASSERT_TRUE(f.queue->enqueue(new_item("b", "kb")).has_value());
  ASSERT_TRUE(f.queue->cancel("b").has_value());
  EXPECT_EQ(f.row_status("b"), "");

  EXPECT_EQ(f.take_events(), (std::vector<std::string>{
                                 "download:queue_item_updated submitting",
                                 "download:queue_item_updated retry_scheduled",
                                 "download:queue_item_updated submitting",
                                 "download:queue_item_updated retry_scheduled",
                                 "download:queue_item_updated submitting",
                                 "download:queue_item_failed failed",
                                 "download:queue_item_updated pending",
                                 "download:queue_item_updated submitting",
                                 "download:queue_item_submitted submitted",
                                 "download:queue_item_added pending",
                                 "download:queue_item_cancelled cancelled",
                             }));
}

TEST(QueueTransitions, RefusalsAndTheirTexts) {
  QueueFixture f;
  ASSERT_TRUE(f.queue->enqueue(new_item("p", "kp")).has_value());
  ASSERT_TRUE(f.queue->enqueue(new_item("f", "kf")).has_value());
  ASSERT_EQ(f.queue->claim_due("quillrun", 2, g_now).size(), 2u);
  f.queue->record_attempt_failure("f", "x", g_now, true, true);
  f.queue->record_attempt_failure("p", "x", g_now + 1000, false, true);
  ASSERT_TRUE(f.queue->retry("f").has_value());
  ASSERT_EQ(f.queue->claim_due("quillrun", 1, g_now).size(), 1u);
  f.queue->record_attempt_failure("f", "x", g_now, true, true);
  f.events->take();

  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {error_of(f.queue->retry("nope")), "Queue item not found: nope"},
      {error_of(f.queue->retry("p")), "Queue item 'p' cannot be retried from status RetryScheduled"},
      {error_of(f.queue->cancel("nope")), "Queue item not found: nope"},
      {error_of(f.queue->cancel("f")), "Queue item 'f' cannot be cancelled from status Failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Worker operations on an item that is not submitting change nothing.
  f.queue->record_attempt_failure("p", "late", g_now, true, true);
  f.queue->mark_submitted("p", "x");
  EXPECT_EQ(f.row_status("p"), "retry_scheduled");
  EXPECT_TRUE(f.events->take().empty());
}

TEST(QueueDedupe, LiveKeyAnswersItsItemAFailedOneStoresAnew) {
  QueueFixture f;
  auto first = f.queue->enqueue(new_item("a", "same")).value();
  auto again = f.queue->enqueue(new_item("b", "same"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, "a");
  EXPECT_EQ(f.row_status("b"), "");
  EXPECT_EQ(f.events->take().size(), 1u);

  ASSERT_EQ(f.queue->claim_due("quillrun", 1, g_now).size(), 1u);
  EXPECT_EQ(f.queue->enqueue(new_item("c", "same"))->id, "a");  // submitting is live
  f.queue->record_attempt_failure("a", "x", g_now, true, true);
  auto fresh = f.queue->enqueue(new_item("d", "same"));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->id, "d");
  EXPECT_EQ(f.row_status("d"), "pending");

  // The failed item cannot come back while "d" holds its key.
  auto r = f.queue->retry("a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Failed to retry queue item 'a': UNIQUE constraint failed", 0), 0u) << r.error();
  EXPECT_EQ(f.queue->get("a")->status, QueueItemStatus::Failed);
}

// Threads enqueuing one key at the same moment all get the one stored item;
// none answers an enqueue failure.
TEST(QueueDedupe, ConcurrentEnqueuesOfOneKeyGetOneItem) {
  QueueFixture f;
  constexpr int kThreads = 4, kRounds = 200;
  std::barrier sync(kThreads);
  std::vector<std::vector<std::string>> answers(kThreads, std::vector<std::string>(kRounds));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();
        auto got = f.queue->enqueue(new_item("r" + std::to_string(r) + "t" + std::to_string(t), "k" + std::to_string(r)));
        answers[t][r] = got ? got->id : "error: " + got.error();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int r = 0; r < kRounds; ++r)
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(answers[t][r], answers[0][r]) << "round " << r;
  EXPECT_EQ(f.events->take().size(), size_t{kRounds});
  EXPECT_EQ(f.queue->list().size(), size_t{kRounds});
}

TEST(QueueClaim, OldestDueFirstUpToTheLimit) {
  QueueFixture f;
  ASSERT_TRUE(f.queue->enqueue(new_item("late", "k1", g_now - 10)).has_value());
  ASSERT_TRUE(f.queue->enqueue(new_item("early", "k2", g_now - 30)).has_value());
  ASSERT_TRUE(f.queue->enqueue(new_item("mid", "k3", g_now - 20)).has_value());
  ASSERT_TRUE(f.queue->enqueue(new_item("future", "k4", g_now + 100)).has_value());
  auto other = new_item("other", "k5", g_now - 99);
  other.plugin_id = "someone-else";
  ASSERT_TRUE(f.queue->enqueue(other).has_value());
  f.events->take();
  EXPECT_TRUE(f.queue->claim_due("quillrun", 0, g_now).empty());
  auto claimed = f.queue->claim_due("quillrun", 2, g_now);
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_EQ(claimed[0].id, "early");
  EXPECT_EQ(claimed[1].id, "mid");
  EXPECT_EQ(claimed[0].status, QueueItemStatus::Submitting);
  EXPECT_EQ(claimed[0].updated_at, g_now);
  std::vector<std::string> ids;
  for (const auto& e : f.events->take()) ids.push_back(nlohmann::json::parse(e.payload)["queueItemId"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"early", "mid"}));
  auto rest = f.queue->claim_due("quillrun", 5, g_now);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].id, "late");
}

// Cancel and the submission's own settling race for the item: whichever
// comes second finds the row gone and does nothing, or answers the status
// error.
TEST(QueueRaces, CancelAgainstSettleAndRetryAgainstClaim) {
  QueueFixture f;
  ASSERT_TRUE(f.queue->enqueue(new_item("a", "ka")).has_value());
  ASSERT_TRUE(f.queue->enqueue(new_item("b", "kb")).has_value());
  ASSERT_EQ(f.queue->claim_due("quillrun", 2, g_now).size(), 2u);
  ASSERT_TRUE(f.queue->cancel("a").has_value());
  f.queue->mark_submitted("a", "late");
  f.queue->record_attempt_failure("a", "late", g_now, false, true);
  EXPECT_FALSE(f.queue->get("a").has_value());
  f.queue->mark_submitted("b", "quillrun:b");
  EXPECT_EQ(error_of(f.queue->cancel("b")), "Queue item not found: b");

  ASSERT_TRUE(f.queue->enqueue(new_item("c", "kc")).has_value());
  EXPECT_EQ(error_of(f.queue->retry("c")), "Queue item 'c' cannot be retried from status Pending");
  ASSERT_EQ(f.queue->claim_due("quillrun", 1, g_now).size(), 1u);
  f.queue->record_attempt_failure("c", "x", g_now, true, true);
  EXPECT_TRUE(f.queue->claim_due("quillrun", 1, g_now).empty());  // a claim never takes a failed item

  // Many rounds of the two at once: each item ends either cancelled or
  // submitted, never both, and its row is gone.
  constexpr int kRounds = 60;
  int cancelled = 0, submitted = 0;
  for (int r = 0; r < kRounds; ++r) {
    const std::string id = "race" + std::to_string(r);
    ASSERT_TRUE(f.queue->enqueue(new_item(id, "kr" + std::to_string(r))).has_value());
    ASSERT_EQ(f.queue->claim_due("quillrun", 1, g_now).size(), 1u);
    f.events->take();
    Result<void> cancel_result;
    std::thread canceller([&] { cancel_result = f.queue->cancel(id); });
    f.queue->mark_submitted(id, "d");
    canceller.join();
    auto names = f.events->take();
    ASSERT_EQ(names.size(), 1u) << id;
    if (cancel_result) {
      ++cancelled;
      EXPECT_EQ(names[0].name, download_queue::kQueueItemCancelled);
    } else {
      ++submitted;
      EXPECT_EQ(names[0].name, download_queue::kQueueItemSubmitted);
      // Gone before the cancel looked, or between its look and its DELETE.
      const std::string e = cancel_result.error();
      EXPECT_TRUE(e == "Queue item not found: " + id ||
                  e == "Queue item '" + id + "' cannot be cancelled from status Cancelled")
          << e;
    }
    EXPECT_EQ(f.row_status(id), "");
  }
  EXPECT_EQ(cancelled + submitted, kRounds);
}

// A stored row that does not read is set aside as failed: left live, it
// would hold its dedupe key and, being the oldest due row, the only place
// of every claim of its plugin.
TEST(QueueOpen, CorruptLiveRowNeitherBlocksClaimsNorItsKey) {
  DbFixture f;
  ASSERT_TRUE(DownloadQueue::open(f.db).has_value());
  {
    auto g = f.db->lock();
    ASSERT_TRUE(g->execute_batch("INSERT INTO download_queue_items VALUES "
                                 "('bad', 'quillrun', 'kbad', '{\"id\":1}', 'pending', 0, 0)")
                    .has_value());
  }
  auto queue = DownloadQueue::open(f.db, fake_now).value();
  EXPECT_TRUE(queue->list().empty());
  ASSERT_TRUE(queue->enqueue(new_item("good", "kgood")).has_value());
  auto claimed = queue->claim_due("quillrun", 1, g_now);
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].id, "good");
  auto same_key = queue->enqueue(new_item("new", "kbad"));
  ASSERT_TRUE(same_key.has_value()) << same_key.error();
  EXPECT_EQ(same_key->id, "new");
  auto g = f.db->lock();
  auto st = g->prepare_cached("SELECT status, item_json FROM download_queue_items WHERE id = 'bad'").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.column_text(0), "failed");
  EXPECT_EQ(st.column_text(1), "{\"id\":1}");  // kept as it was
}

// The start's queue loads its rows beside the start, on the blocking pool.
// Every operation sees the whole stored queue: rows beyond the first piece
// of the load, the item the previous run left submitting recovered to
// pending, a corrupt row set aside, and a stored live key deduplicating an
// enqueue made at once.
TEST(QueueOpen, LoadingBesideTheStartServesTheWholeStoredQueue) {
  constexpr int kStored = 2'100;  // more than one piece of the load
  DbFixture f;
  std::string claimed;
  {
    auto first = DownloadQueue::open(f.db, fake_now).value();
    auto g = f.db->lock();
    ASSERT_TRUE(g->execute_batch("BEGIN").has_value());
    for (int i = 0; i < kStored; ++i)
      ASSERT_TRUE(first->persist_item(g, new_item("s" + std::to_string(i), "k" + std::to_string(i))).has_value());
    ASSERT_TRUE(g->execute_batch("COMMIT").has_value());
  }
  {
    auto first = DownloadQueue::open(f.db, fake_now).value();
    auto taken = first->claim_due("quillrun", 1, g_now);  // left submitting
    ASSERT_EQ(taken.size(), 1u);
    claimed = taken[0].id;
    auto g = f.db->lock();
    ASSERT_TRUE(g->execute_batch("INSERT INTO download_queue_items VALUES "
                                 "('bad', 'quillrun', 'kbad', '{\"id\":1}', 'pending', 0, 0)")
                    .has_value());
  }
  RuntimeForTest rt;
  auto queue = DownloadQueue::open_loading(f.db, fake_now).value();
  auto again = queue->enqueue(new_item("dup", "k2099"));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->id, "s2099");
  rt.runtime->block_on(queue->loaded());
  EXPECT_TRUE(queue->is_loaded());
  const auto items = queue->list();
  EXPECT_EQ(items.size(), static_cast<size_t>(kStored));
  int submitting = 0;
  for (const auto& item : items) submitting += item.status == QueueItemStatus::Submitting;
  EXPECT_EQ(submitting, 0);
  EXPECT_EQ(queue->get(claimed).value().status, QueueItemStatus::Pending);
  auto g = f.db->lock();
  auto st = g->prepare_cached("SELECT status FROM download_queue_items WHERE id = 'bad'").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.column_text(0), "failed");
}

TEST(QueueSubmission, CancelAbortsTheRunningSubmission) {
  QueueFixture f;
  RuntimeForTest rt;
  ASSERT_TRUE(f.queue->enqueue(new_item("a", "ka")).has_value());
  ASSERT_EQ(f.queue->claim_due("quillrun", 1, g_now).size(), 1u);
  auto task = rt.runtime->spawn("waiting-submission", []() -> rt::Awaitable<void> {
    co_await rt::sleep_for(std::chrono::hours(1));
  });
  f.queue->begin_submission("a", task);
  ASSERT_TRUE(f.queue->cancel("a").has_value());
  EXPECT_EQ(task.join_blocking(), rt::TaskOutcome::Aborted);
  // end_submission and a second begin/end after the item is gone are harmless.
  f.queue->end_submission("a");
}

}  // namespace
}  // namespace vorn::testing::queue_tests

namespace vorn::testing::queue_tests {
namespace {

// The page's queue commands reach "downloads.db", whose lock a reporting
// plugin holds in turn: the thread that delivers them (the GTK thread in the
// program) hands them on and returns while the lock is taken, and the
// answer comes once the lock is free. The change is on disk when answered.
TEST(QueueCommands, TheDeliveringThreadNeverWaitsForTheDatabase) {
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* stored_status;  // the row's status once answered
  };
  const Case cases[] = {
      {"enqueue_download",
       {{"pluginId", "quillrun"}, {"command", "create_from_url"}, {"args", {{"url", "magnet:?xt=urn:btih:new"}}}},
       "pending"},
      {"retry_queued_download", {{"id", "failed"}}, "pending"},
      {"cancel_queued_download", {{"id", "live"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    TempDir data("vorn-queue-commands");
    Harness harness(data.path());
    QueueFixture f;
    harness.app().manage(f.queue);
    ASSERT_TRUE(f.queue->enqueue(new_item("failed", "kf")).has_value());
    ASSERT_EQ(f.queue->claim_due("quillrun", 1, g_now).size(), 1u);
    f.queue->record_attempt_failure("failed", "refused", g_now, /*terminal=*/true, /*counted=*/true);
    ASSERT_TRUE(f.queue->enqueue(new_item("live", "kl")).has_value());

    std::optional<std::future<shell::Reply>> answer;
    std::atomic<bool> handed_on{false};
    std::thread delivering;
    {
      auto held = f.db->lock();  // a plugin's report in progress
      delivering = std::thread([&] {
        answer = harness.app().invoke(shell::HeadlessApp::main_origin(), c.command, c.args);
        handed_on = true;
      });
      EXPECT_TRUE(eventually([&] { return handed_on.load(); })) << "the delivering thread waited for the database";
    }
    delivering.join();
    ASSERT_TRUE(answer);
    shell::Reply reply = answer->get();
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const std::string id = c.command == std::string_view("enqueue_download") ? reply.value["id"].get<std::string>()
                           : c.args["id"].get<std::string>();
    EXPECT_EQ(f.row_status(id), c.stored_status);
  }
}

}  // namespace
}  // namespace vorn::testing::queue_tests

namespace vorn::testing::queue_tests {
namespace {

// "downloads.db" keeps a write-ahead log and does not flush each commit; a
// file written before with a rollback journal is converted in place and
// keeps its rows.
TEST(DownloadsDbFile, OpensWithAWriteAheadLogAndKeepsAnOlderFilesRows) {
  ScratchDir dir;
  const auto path = dir.path() / "downloads.db";
  {
    auto old = sqlite::Connection::open(path, downloads::kDownloadsDbOpenFlags).value();
    ASSERT_TRUE(old.execute_batch("PRAGMA journal_mode=DELETE; CREATE TABLE kept (v TEXT); "
                                  "INSERT INTO kept VALUES ('from before');")
                    .has_value());
  }
  auto db = downloads::open_downloads_db(path).value();
  auto g = db->lock();
  auto pragma = [&](const char* sql) {
    auto st = g->prepare_cached(sql).value();
    EXPECT_TRUE(st.step().value());
    return st.column_text(0).value_or("?");
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  auto synchronous = g->prepare_cached("PRAGMA synchronous").value();
  ASSERT_TRUE(synchronous.step().value());
  EXPECT_EQ(synchronous.column_int64(0), 1) << "NORMAL: commits do not wait for the disk";
  EXPECT_EQ(pragma("SELECT v FROM kept"), "from before");
}

}  // namespace
}  // namespace vorn::testing::queue_tests
