// "downloads.db": the shared connection, the registry's and the queue's
// opening, the queue item form and the start-up recovery.

#include <gtest/gtest.h>

#include <thread>

#include "commands/harness.hpp"
#include "downloads/queue/download_queue.hpp"
#include "downloads/download_registry.hpp"
#include "downloads/downloads_db.hpp"
#include "vorn/base/panic.hpp"

namespace vorn::testing {
namespace {

using download_queue::QueueItem;
using download_queue::QueueItemStatus;

TEST(DownloadsDb, OpenErrorsNameThePath) {
  TempDir dir;
  // SQLite creates a missing file but not a missing directory, so this open fails.
  fs::path p = dir.path() / "missing" / "downloads.db";
  auto r = downloads::open_downloads_db(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to open downloads DB at " + p.string() + ": unable to open database file");
  auto ok = downloads::open_downloads_db(dir.path() / "downloads.db");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(fs::exists(dir.path() / "downloads.db"));
}

TEST(DownloadsDb, HolderThatThrowsPoisonsTheLock) {
  TempDir dir;
  auto db = downloads::open_downloads_db(dir.path() / "downloads.db").value();
  try {
    // The guard is destroyed while the exception unwinds, and that is what poisons the lock. The
    // throw must therefore happen inside the guard's scope.
    auto g = db->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  try {
    // Taking the poisoned lock through this function panics instead of handing out a connection
    // that may have been left half changed.
    auto g = downloads::lock_downloads_db(*db);
    FAIL() << "expected a panic";
  } catch (const vorn::PanicError& e) {
    EXPECT_STREQ(e.what(), "downloads db mutex poisoned");
  }
}

TEST(DownloadsDb, UsersFromTwoThreadsTakeTurns) {
  TempDir dir;
  auto db = downloads::open_downloads_db(dir.path() / "downloads.db").value();
  ASSERT_TRUE(db->lock()->execute_batch("CREATE TABLE n (v INTEGER);").has_value());
  auto work = [&] {
    for (int i = 0; i < 200; ++i) {
      // Locking once per insert lets the threads interleave. The statement is declared after the
      // guard and so is destroyed first, while the lock is still held.
      auto g = db->lock();
      auto st = g->prepare_cached("INSERT INTO n VALUES (?1)").value();
      st.bind(1, int64_t{i});
      ASSERT_TRUE(st.execute().has_value());
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  auto g = db->lock();
  auto st = g->prepare_cached("SELECT COUNT(*) FROM n").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.column_int64(0), 400);
}

// The numbers differ from each other, so two swapped fields would show in the text. The submitted
// download id and the custom data stay unset and give the null cases. Different ids give different
// dedupe keys.
QueueItem sample_item(std::string id, QueueItemStatus status) {
  QueueItem it;
  it.id = id;
  it.plugin_id = "quillrun";
  it.command = "create_from_url";
  // The members are not in alphabetical order, so a type that sorts keys, as plain nlohmann::json
  // does, would change the text; ordered_json keeps url, b, a.
  it.args = nlohmann::ordered_json::parse(R"({"url":"magnet:x","b":1,"a":2})");
  it.dedupe_key = "key-" + id;
  it.status = status;
  it.attempts = 2;
  it.max_attempts = 5;
  it.next_attempt_at = 1700000500;
  it.last_error = "timeout";
  it.created_at = 1700000000;
  it.updated_at = 1700000400;
  it.display_name = "Item " + id;
  return it;
}

TEST(QueueItemForm, WritesAllFifteenKeysInOrder) {
  auto it = sample_item("a", QueueItemStatus::RetryScheduled);
  const std::string text =
      R"({"id":"a","pluginId":"quillrun","command":"create_from_url","args":{"url":"magnet:x","b":1,"a":2},)"
      R"("dedupeKey":"key-a","status":"retry_scheduled","attempts":2,"maxAttempts":5,"nextAttemptAt":1700000500,)"
      R"("lastError":"timeout","createdAt":1700000000,"updatedAt":1700000400,"submittedDownloadId":null,)"
      R"("displayName":"Item a","customData":null})";
  EXPECT_EQ(download_queue::to_json_text(it), text);
  auto back = download_queue::queue_item_from_json_text(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, it);
  EXPECT_EQ(download_queue::to_json_text(*back), text);  // args keep their member order
}

TEST(QueueItemForm, ReadingRules) {
  // Twelve of the fifteen keys. The absent ones are lastError, submittedDownloadId and customData;
  // this text still reads, so they are optional in the object form.
  const std::string base =
      R"("id":"a","pluginId":"p","command":"c","args":null,"dedupeKey":"k","status":"pending","attempts":0,)"
      R"("maxAttempts":3,"nextAttemptAt":5,"createdAt":1,"updatedAt":2,"displayName":"d")";
  struct Case {
    std::string text;
    const char* error;  // empty: reads
  };
  // Columns count from 1. Dropping the id leaves 168 characters, 170 with the braces, so a missing
  // field is noticed at the closing brace. A repeated key is reported at its own closing quote,
  // before its value, so the second attempts gives a duplicate error and not a range error. In the
  // array form 4294967296, one above the u32 maximum, fills columns 32 to 41 and the error says
  // 42, one past the number. That form needs all fifteen positions, even the null ones.
  const Case cases[] = {
      {"{" + base + "}", ""},
      {"{" + base + R"(,"unknown":1,"customData":{"x":1})" + "}", ""},
      {R"(["a","p","c",null,"k","failed",0,3,5,null,1,2,null,"d",null])", ""},
      {R"(["a","p","c",null,"k","failed",0,3,5,null,1,2,null,"d"])",
       "invalid length 14, expected struct QueueItem with 15 elements at line 1 column 55"},
      {"{" + base.substr(base.find(",") + 1) + "}", "missing field `id` at line 1 column 170"},
      {"{" + base + R"(,"id":"again")" + "}", "duplicate field `id` at line 1 column 183"},
      {"{" + std::string(R"("status":"paused",)") + base.substr(0, base.find("\"status\"")) +
           base.substr(base.find("\"attempts\"")) + "}",
       "unknown variant `paused`, expected one of `pending`, `submitting`, `retry_scheduled`, `failed`, "
       "`submitted`, `cancelled` at line 1 column 18"},
      {"{" + base + R"(,"attempts":4294967296)" + "}", "duplicate field `attempts` at line 1 column 189"},
      {R"(["a","p","c",null,"k","failed",4294967296,3,5,null,1,2,null,"d",null])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 42"},
      {R"(["a","p","c",null,"k","failed",-1,3,5,null,1,2,null,"d",null])",
       "invalid value: integer `-1`, expected u32 at line 1 column 34"},
      {R"(["a","p","c",null,"k","failed",0,3,5.5,null,1,2,null,"d",null])",
       "invalid type: floating point `5.5`, expected i64 at line 1 column 39"},
      {R"(["a",7,"c",null,"k","failed",0,3,5,null,1,2,null,"d",null])",
       "invalid type: integer `7`, expected a string at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto r = download_queue::queue_item_from_json_text(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  auto broken = download_queue::queue_item_from_json_text("{\"id\":");
  ASSERT_FALSE(broken.has_value());
}

// Later than the times in sample_item, so a changed time stands out from a stored one.
int64_t fixed_now() { return 1800000000; }

TEST(QueueStore, RecoversInterruptedSubmissionsAndSkipsCorruptRows) {
  TempDir dir;
  auto db = downloads::open_downloads_db(dir.path() / "downloads.db").value();
  {
    // The guard and the first queue end with this block, so the lock is free before the next open
    // on the same connection.
    auto queue = download_queue::DownloadQueue::open(db).value();
    auto g = db->lock();
    // An item stored as submitting is what a process leaves behind when it stops in the middle of
    // a submission.
    ASSERT_TRUE(queue->persist_item(g, sample_item("a", QueueItemStatus::Submitting)).has_value());
    ASSERT_TRUE(queue->persist_item(g, sample_item("b", QueueItemStatus::Failed)).has_value());
    // The status column says pending, but the JSON has a number for the id and lacks the other
    // fields, so the item cannot be read.
    auto st = g->prepare_cached(
                    "INSERT INTO download_queue_items VALUES ('bad', 'p', 'kbad', '{\"id\":1}', 'pending', 0, 0)")
                  .value();
    ASSERT_TRUE(st.execute().has_value());
  }
  auto queue = download_queue::DownloadQueue::open(db, fixed_now).value();
  EXPECT_EQ(queue->list().size(), 2u);  // the corrupt row is skipped
  queue->recover_in_flight();
  auto a = queue->get("a").value();
  // The item is due at once: its next attempt moves from 1700000500 to the clock's 1800000000. The
  // two attempts and the last error are kept, so recovery does not grant fresh tries.
  EXPECT_EQ(a.status, QueueItemStatus::Pending);
  EXPECT_EQ(a.next_attempt_at, 1800000000);
  EXPECT_EQ(a.updated_at, 1800000000);
  EXPECT_EQ(a.attempts, 2u);
  EXPECT_EQ(a.last_error, "timeout");
  EXPECT_EQ(queue->get("b")->status, QueueItemStatus::Failed);

  // Stored: a new open sees it pending; the corrupt row is still there.
  auto reopened = download_queue::DownloadQueue::open(db).value();
  EXPECT_EQ(reopened->get("a")->status, QueueItemStatus::Pending);
  auto g = db->lock();
  // The row repeats status and next attempt outside item_json; recovery has to update these
  // columns too.
  auto st = g->prepare_cached("SELECT status, next_attempt_at FROM download_queue_items WHERE id = ?1").value();
  st.bind(1, "a");
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.column_text(0), "pending");
  EXPECT_EQ(st.column_int64(1), 1800000000);
  // The unreadable row stays, set aside as failed with its text untouched.
  auto bad = g->prepare_cached("SELECT status, item_json FROM download_queue_items WHERE id = 'bad'").value();
  ASSERT_TRUE(bad.step().value());
  EXPECT_EQ(bad.column_text(0), "failed");
  EXPECT_EQ(bad.column_text(1), "{\"id\":1}");
}

TEST(QueueStore, PartialUniqueIndexOnLiveDedupeKeys) {
  TempDir dir;
  auto db = downloads::open_downloads_db(dir.path() / "downloads.db").value();
  auto queue = download_queue::DownloadQueue::open(db).value();
  // persist_item takes the caller's guard, so one lock covers all three writes.
  auto g = db->lock();
  auto failed = sample_item("f", QueueItemStatus::Failed);
  failed.dedupe_key = "same";
  auto live = sample_item("l", QueueItemStatus::Pending);
  live.dedupe_key = "same";
  auto live2 = sample_item("m", QueueItemStatus::RetryScheduled);
  live2.dedupe_key = "same";
  ASSERT_TRUE(queue->persist_item(g, failed).has_value());
  ASSERT_TRUE(queue->persist_item(g, live).has_value());
  // The failed row did not block the pending one with the same key, but a second live row does
  // conflict: retry_scheduled counts as live just like pending.
  auto r = queue->persist_item(g, live2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Failed to persist queue item 'm': UNIQUE constraint failed", 0), 0u) << r.error();
}

TEST(RegistryStore, LoadsSessionsAndLatch) {
  TempDir dir;
  auto db = downloads::open_downloads_db(dir.path() / "downloads.db").value();
  ASSERT_TRUE(downloads::DownloadRegistry::open(db).has_value());  // creates the tables
  auto info = [](const char* id, const char* status) {
    return std::string(R"({"id":")") + id + R"(","pluginId":"p","name":"n","status":")" + status +
           R"(","progressPercent":1.5,"downloadedBytes":1,"downloadSpeed":0,"uploadSpeed":0,"createdAt":1})";
  };
  {
    // Rows are written past the registry, straight into its tables; the guard is dropped at the
    // end of the block, before the registry opens again.
    auto g = db->lock();
    const std::pair<const char*, std::string> rows[] = {
        {"done", info("done", "Completed")},   // capitalised status reads
        {"run", info("run", "downloading")},
        {"bad", info("bad", "exploded")},      // unknown status
        {"junk", "not json"},
        {"short", R"({"id":"short","pluginId":"p"})"},
    };
    for (const auto& [id, text] : rows) {
      auto st = g->prepare_cached("INSERT INTO download_sessions VALUES (?1, 'p', ?2, 1)").value();
      st.bind(1, id).bind(2, text);
      ASSERT_TRUE(st.execute().has_value());
    }
    ASSERT_TRUE(g->execute_batch("INSERT INTO download_complete_latch VALUES ('gone');").has_value());
  }
  auto reg = downloads::DownloadRegistry::open(db).value();
  // Of five rows, done and run load. The others are skipped without failing the open: bad for its
  // status, junk for not being JSON, short for its missing fields.
  EXPECT_EQ(reg->list_sessions().size(), 2u);
  EXPECT_TRUE(reg->get_session("run").has_value());
  EXPECT_FALSE(reg->get_session("bad").has_value());
  EXPECT_TRUE(reg->is_latched("done"));  // stored completed, no latch row
  EXPECT_TRUE(reg->is_latched("gone"));
  EXPECT_FALSE(reg->is_latched("run"));
  auto g = db->lock();
  auto st = g->prepare_cached("SELECT COUNT(*) FROM download_sessions").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.column_int64(0), 5);  // skipped rows stay in the table
}

}  // namespace
}  // namespace vorn::testing
