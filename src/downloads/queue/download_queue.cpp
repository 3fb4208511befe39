/*
 * Keeps download requests in a table mirrored by an in-memory map, and moves them from pending
 * through submitting to submitted, rescheduled or failed. Claims, results, retries and cancels
 * share one pattern: change a copy, write the row under the database lock with the expected status
 * in the WHERE clause, update the map before that lock goes, then emit the event with both locks
 * released. The row thus decides races, and the map serves reads. Where both locks are held, the
 * database lock is taken first. Reading or changing items waits until the stored rows are loaded.
 */
#include "downloads/queue/download_queue.hpp"

#include <atomic>
#include <chrono>

#include "events/emit_json_event.hpp"
#include "vorn/log/log.hpp"
#include "vorn/sqlite/transaction.hpp"

namespace vorn::download_queue {

namespace {
vorn::log::Logger kLog("Vorn::download_queue");

// A conflict on id updates the row but leaves created_at as first stored. A clash on the live
// dedupe key is not covered by this clause and still fails the statement, which enqueue relies on.
constexpr const char* kUpsert =
    "INSERT INTO download_queue_items (id, plugin_id, dedupe_key, item_json, status, next_attempt_at, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(id) DO UPDATE SET plugin_id = excluded.plugin_id, dedupe_key = excluded.dedupe_key, "
    "item_json = excluded.item_json, status = excluded.status, next_attempt_at = excluded.next_attempt_at";
// Answered by the unique index on live dedupe keys (its WHERE repeated, so
// the partial index applies): one index probe, whatever the queue's size.
constexpr const char* kLiveWithKey =
    "SELECT id FROM download_queue_items WHERE dedupe_key = ?1 "
    "AND status IN ('pending', 'submitting', 'retry_scheduled')";
// Changes the status column alone. The unreadable item_json stays, so the row is skipped again at
// the next load.
constexpr const char* kSetAsideCorrupt = "UPDATE download_queue_items SET status = 'failed' WHERE id = ?1";
constexpr const char* kClaimCandidates =
    "SELECT id FROM download_queue_items WHERE plugin_id = ?1 AND status IN ('pending', 'retry_scheduled') "
    "AND next_attempt_at <= ?2 ORDER BY next_attempt_at ASC LIMIT ?3";
// The status test is repeated here so that a row which is no longer claimable is left as it is;
// the change count of 0 tells claim_due to drop that item.
constexpr const char* kClaimOne =
    "UPDATE download_queue_items SET status = 'submitting', item_json = ?2 "
    "WHERE id = ?1 AND status IN ('pending', 'retry_scheduled')";
constexpr const char* kDeleteSubmitted = "DELETE FROM download_queue_items WHERE id = ?1 AND status = 'submitting'";
// Lists the states an item can reach after its submission timed out. 'submitting' is left out, so
// a late answer does not delete an item that has been claimed again for a new attempt.
constexpr const char* kDeleteLateSubmitted =
    "DELETE FROM download_queue_items WHERE id = ?1 AND status IN ('pending', 'retry_scheduled', 'failed')";
// Limited to 'submitting', so a failure that arrives after a cancel changes nothing.
constexpr const char* kRecordFailure =
    "UPDATE download_queue_items SET status = ?2, item_json = ?3, next_attempt_at = ?4 "
    "WHERE id = ?1 AND status = 'submitting'";
constexpr const char* kRetry =
    "UPDATE download_queue_items SET status = 'pending', item_json = ?2, next_attempt_at = ?3 "
    "WHERE id = ?1 AND status = 'failed'";
constexpr const char* kCancel =
    "DELETE FROM download_queue_items WHERE id = ?1 AND status IN ('pending', 'retry_scheduled', 'submitting')";

std::atomic<QueueWriteHook> g_write_hook{nullptr};

// Called in the middle of a write, with the database lock held: a hook must not call back into
// queue operations that take this lock, and one that throws poisons it.
void write_point(QueueWritePoint p) {
  if (auto hook = g_write_hook.load(std::memory_order_acquire)) hook(p);
}

std::string cannot_cancel_text(const std::string& id, QueueItemStatus status) {
  return "Queue item '" + id + "' cannot be cancelled from status " + std::string(status_display_name(status));
}

}  // namespace

// The release pairs with the acquire in write_point, so what the installing thread prepared
// beforehand is visible when the hook runs.
void set_queue_write_hook(QueueWriteHook hook) { g_write_hook.store(hook, std::memory_order_release); }

plugin_api::JsonValue queue_item_event_payload(const QueueItem& item, int64_t timestamp) {
  plugin_api::JsonValue payload = plugin_api::JsonValue::object();
  payload["queueItemId"] = item.id;
  payload["pluginId"] = item.plugin_id;
  payload["item"] = to_json(item);
  payload["timestamp"] = timestamp;
  return payload;
}

// A system clock set before 1970 gives 0, not a negative time.
int64_t unix_now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

Result<void> DownloadQueue::create_table(downloads::DownloadsDb& db) {
  auto guard = db.lock();
  if (auto r = guard->execute_batch(kQueueSchema); !r)
    return fail("Failed to create download_queue_items table: " + r.error());
  return {};
}

// Loads on the calling thread before it returns. Items stored as submitting keep that status until
// recover_in_flight is called, whereas open_loading recovers them itself.
Result<std::shared_ptr<DownloadQueue>> DownloadQueue::open(downloads::DownloadsDbHandle db, Clock clock) {
  VORN_TRY_VOID(create_table(*db));
  auto queue = std::make_shared<DownloadQueue>(db, clock);
  queue->load_rows();
  return queue;
}

// The table is created before returning, so that failure still reaches the caller; reading the
// rows moves to the background, where problems are only logged.
Result<std::shared_ptr<DownloadQueue>> DownloadQueue::open_loading(downloads::DownloadsDbHandle db, Clock clock) {
  VORN_TRY_VOID(create_table(*db));
  auto queue = std::make_shared<DownloadQueue>(db, clock);
  auto [tx, rx] = rt::watch<bool>(false);
  queue->loaded_tx_ = std::move(tx);
  queue->loaded_rx_ = std::move(rx);
  // Must come before the task is spawned: a load that finished first would have its true
  // overwritten, and waiters would block for good.
  queue->loaded_.store(false, std::memory_order_release);
  // The captured shared pointer keeps the queue alive until the load ends, even if the caller
  // drops its own.
  auto load = [queue] {
    // Waiters are released however the load ends.
    struct Release {
      DownloadQueue& q;
      ~Release() { q.mark_loaded(); }
    } release{*queue};
    queue->load_rows();
    // The variant that does not wait: recover_in_flight would block on the flag that is set only
    // when this lambda ends.
    queue->recover_loaded_in_flight();
  };
  // The load takes blocking locks and reads from disk, so it is passed to spawn_blocking and the
  // coroutine merely awaits it.
  rt::global_runtime()->spawn("download-queue-load", [load]() -> rt::Awaitable<void> {
    co_await rt::global_runtime()->spawn_blocking(load);
  });
  return queue;
}

void DownloadQueue::load_rows() {
  // In pieces by rowid, the database lock released between them (the
  // downloads registry shares it) and each piece read as JSON without it.
  // No write of the queue runs meanwhile: its operations wait for the load.
  constexpr int64_t kPieceRows = 2000;
  std::vector<std::string> corrupt;
  int64_t after = 0;
  for (bool more = true; more;) {
    std::vector<std::pair<std::string, std::string>> rows;
    {
      auto guard = db_->lock();
      // Continuing behind the last rowid needs no OFFSET, which would step over all earlier rows
      // again. With 4500 readable rows the pieces hold 2000, 2000 and 500, and the short one ends
      // the loop.
      auto st = guard->prepare_cached(
          "SELECT rowid, id, item_json FROM download_queue_items WHERE rowid > ?1 ORDER BY rowid LIMIT ?2");
      if (!st) {
        kLog.warn("⚠️ Failed to prepare queue load query: {}", st.error());
        // Leaves the outer loop. Items from earlier pieces stay in the map, and opening the queue
        // still succeeds.
        break;
      }
      st->bind(1, after).bind(2, kPieceRows);
      while (true) {
        auto row = st->step();
        if (!row || !*row) break;  // a stepping error keeps what was read
        after = st->column_int64(0);
        auto id = st->column_text(1);
        auto json = st->column_text(2);
        if (!id || !json) continue;
        rows.emplace_back(std::move(*id), std::move(*json));
      }
      more = rows.size() == static_cast<size_t>(kPieceRows);
    }
    std::vector<std::pair<std::string, QueueItem>> items;
    items.reserve(rows.size());
    for (auto& [id, json] : rows) {
      auto item = queue_item_from_json_text(json);
      if (!item) {
        kLog.warn("⚠️ Skipping corrupt queue item row '{}': {}", id, item.error());
        corrupt.push_back(id);
        continue;
      }
      items.emplace_back(std::move(id), std::move(*item));
    }
    auto map = downloads::lock_or_panic(items_);
    for (auto& [id, item] : items) map->insert_or_assign(std::move(id), std::move(item));
  }
  if (!corrupt.empty()) {
    // Left live, such a row would hold its dedupe key and, claims skipping
    // it, the first place of every claim of its plugin.
    auto guard = db_->lock();
    for (const auto& id : corrupt) {
      // The lambda gives VORN_TRY a function to return from, so a failed prepare and a failed
      // execute arrive as one result. The writes further down use the same form.
      auto set_aside = [&]() -> Result<int64_t> {
        VORN_TRY(auto st, guard->prepare_cached(kSetAsideCorrupt));
        st.bind(1, id);
        return st.execute();
      };
      if (auto r = set_aside(); !r) kLog.warn("⚠️ Failed to set corrupt queue item row '{}' aside: {}", id, r.error());
    }
  }
  size_t loaded = downloads::lock_or_panic(items_)->size();
  kLog.info("📦 DownloadQueue opened — {} item(s) restored from disk", loaded);
}

// There are two kinds of waiter: the atomic wakes threads blocked in wait_loaded, the watch
// channel wakes coroutines suspended in loaded(). The store precedes the notification because a
// woken thread checks the value again.
void DownloadQueue::mark_loaded() {
  loaded_.store(true, std::memory_order_release);
  loaded_.notify_all();
  (void)loaded_tx_.send_replace(true);
}

void DownloadQueue::wait_loaded() const {
  if (loaded_.load(std::memory_order_acquire)) return;
  // The wait compares the value itself before blocking, so a load that finishes just after the
  // test above is not missed. It blocks the whole thread; coroutines have loaded() for this.
  loaded_.wait(false, std::memory_order_acquire);
}

rt::Awaitable<void> DownloadQueue::loaded() const {
  if (is_loaded()) co_return;
  // A receiver of its own lets this waiter follow changes without touching the shared member.
  auto rx = loaded_rx_;
  while (!rx.borrow()) {
    // When no further change can be awaited the coroutine ends as well, so a waiter is not left
    // suspended.
    if (!co_await rx.changed()) co_return;
  }
}

void DownloadQueue::set_event_emitter(std::shared_ptr<plugin_api::EventEmitter> emitter) {
  *downloads::lock_or_panic(emitter_) = std::move(emitter);
}

// Returns a copy of the pointer, so the lock is free again while an event is sent, and an emitter
// replaced meanwhile lives until that send is done.
std::shared_ptr<plugin_api::EventEmitter> DownloadQueue::event_emitter() const {
  return *downloads::lock_or_panic(emitter_);
}

// The guard parameter makes the caller hold the database lock. The status, time and key columns
// repeat fields of the JSON so that SQL can filter on them; writing both from one item keeps them
// in agreement.
Result<void> DownloadQueue::persist_item(downloads::DownloadsDb::Guard& db, const QueueItem& item) {
  std::string json = to_json_text(item);
  auto st = db->prepare_cached(kUpsert);
  if (!st) return fail("Failed to persist queue item '" + item.id + "': " + st.error());
  st->bind(1, item.id)
      .bind(2, item.plugin_id)
      .bind(3, item.dedupe_key)
      .bind(4, json)
      .bind(5, status_text(item.status))
      .bind(6, item.next_attempt_at)
      .bind(7, item.created_at);
  if (auto r = st->execute(); !r) return fail("Failed to persist queue item '" + item.id + "': " + r.error());
  return {};
}

void DownloadQueue::recover_in_flight() {
  wait_loaded();
  recover_loaded_in_flight();
}

// Collects ids under the map lock alone, so the database lock is not taken when there is nothing
// to recover. That lock has to come before the map's, hence the release in between and the second
// lookup of each id.
void DownloadQueue::recover_loaded_in_flight() {
  int64_t now = clock_();
  std::vector<std::string> ids;
  {
    auto items = downloads::lock_or_panic(items_);
    for (const auto& [id, item] : *items)
      if (item.status == QueueItemStatus::Submitting) ids.push_back(id);
  }
  if (ids.empty()) return;
  kLog.info("🔄 Recovering {} orphaned in-flight queue item(s) to Pending", ids.size());
  auto db = db_->lock();
  auto items = downloads::lock_or_panic(items_);
  for (const auto& id : ids) {
    auto it = items->find(id);
    if (it == items->end()) continue;
    // attempts is left alone, so a submission cut short by a shutdown does not use up one of the
    // item's tries.
    it->second.status = QueueItemStatus::Pending;
    it->second.next_attempt_at = now;
    it->second.updated_at = now;
    if (auto r = persist_item(db, it->second); !r) kLog.warn("⚠️ Failed to recover queue item '{}': {}", id, r.error());
  }
}

void DownloadQueue::emit(const char* event, const QueueItem& item) const {
  // Without an emitter the event is dropped, not kept for later.
  if (auto emitter = event_emitter()) events::emit_json_event(*emitter, event, queue_item_event_payload(item, clock_()));
}

std::optional<QueueItem> DownloadQueue::live_with_key(downloads::DownloadsDb::Guard& db,
                                                      const std::string& dedupe_key) const {
  auto st = db->prepare_cached(kLiveWithKey);
  if (!st) {
    kLog.warn("⚠️ Failed to prepare queue dedupe query: {}", st.error());
    return std::nullopt;  // the unique index still refuses a second live row
  }
  st->bind(1, dedupe_key);
  // A read error counts as no match, like an empty result; enqueue then goes on to the insert,
  // where the index decides.
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto id = st->column_text(0);
  if (!id) return std::nullopt;
  // Under the database lock the map holds every live row of the table.
  auto items = downloads::lock_or_panic(items_);
  auto it = items->find(*id);
  if (it == items->end()) return std::nullopt;
  return it->second;
}

Result<QueueItem> DownloadQueue::enqueue(QueueItem item) {
  wait_loaded();
  {
    auto db = db_->lock();
    // A repeated request gets the existing item unchanged and causes no event, even where its
    // other arguments differ.
    if (auto live = live_with_key(db, item.dedupe_key)) return std::move(*live);
    auto stored = persist_item(db, item);
    if (!stored) {
      // The first lookup may have failed rather than found nothing. If the index then refused the
      // insert, the holder of the key is the right answer; the write error is reported when there
      // is no such holder.
      if (auto live = live_with_key(db, item.dedupe_key)) return std::move(*live);
      return fail("Failed to enqueue item '" + item.id + "': " + stored.error());
    }
    write_point(QueueWritePoint::after_persist);
    // Into the map before the database lock goes: a concurrent enqueue of
    // the same key then finds this item through the index and the map.
    downloads::lock_or_panic(items_)->insert_or_assign(item.id, item);
  }
  emit(kQueueItemAdded, item);
  return item;
}

// Claims a batch as a whole: a failure at any step returns an empty list, and the map is not
// touched before the commit succeeds. A returned item stays in submitting until mark_submitted,
// record_attempt_failure or cancel moves it on, or recovery makes it pending again.
std::vector<QueueItem> DownloadQueue::claim_due(const std::string& plugin_id, uint32_t limit, int64_t now) {
  wait_loaded();
  if (limit == 0) return {};
  std::vector<QueueItem> claimed;
  {
    auto db = db_->lock();
    auto tx = sqlite::Transaction::begin_deferred(*db);
    if (!tx) {
      kLog.warn("⚠️ Failed to start claim_due transaction: {}", tx.error());
      return {};
    }
    std::vector<std::string> ids;
    {
      auto st = db->prepare_cached(kClaimCandidates);
      if (!st) {
        kLog.warn("⚠️ Failed to prepare claim_due query: {}", st.error());
        return {};  // the guard rolls back
      }
      st->bind(1, plugin_id).bind(2, now).bind(3, static_cast<int64_t>(limit));
      while (true) {
        auto row = st->step();
        if (!row) {
          kLog.warn("⚠️ Failed to read claim_due rows: {}", row.error());
          return {};
        }
        if (!*row) break;
        if (auto id = st->column_text(0)) ids.push_back(std::move(*id));
      }
    }
    if (ids.empty()) {
      (void)tx->commit();
      return {};
    }
    std::vector<QueueItem> copies;
    {
      auto items = downloads::lock_or_panic(items_);
      // An id that the map lacks or holds in another state is passed over, so the result can be
      // shorter than limit although more items are due.
      for (const auto& id : ids) {
        auto it = items->find(id);
        if (it == items->end()) continue;
        if (it->second.status != QueueItemStatus::Pending && it->second.status != QueueItemStatus::RetryScheduled)
          continue;
        // The change is made on a copy because the update may match no row or the commit may fail;
        // the map then still shows the old state.
        QueueItem copy = it->second;
        copy.status = QueueItemStatus::Submitting;
        copy.updated_at = now;
        copies.push_back(std::move(copy));
      }
    }
    for (auto& copy : copies) {
      const std::string json = to_json_text(copy);
      auto claim = [&]() -> Result<int64_t> {
        VORN_TRY(auto st, db->prepare_cached(kClaimOne));
        st.bind(1, copy.id).bind(2, json);
        return st.execute();
      };
      auto changed = claim();
      if (!changed) {
        kLog.warn("⚠️ Failed to claim queue item '{}': {}", copy.id, changed.error());
        return {};
      }
      if (*changed == 1) claimed.push_back(std::move(copy));
    }
    write_point(QueueWritePoint::inside_claim);
    if (auto r = tx->commit(); !r) {
      kLog.warn("⚠️ Failed to commit claim_due transaction: {}", r.error());
      return {};
    }
    auto items = downloads::lock_or_panic(items_);
    for (const auto& c : claimed) items->insert_or_assign(c.id, c);
  }
  for (const auto& c : claimed) emit(kQueueItemUpdated, c);
  return claimed;
}

// Lets cancel find and abort the running task. A matching end_submission has to follow when the
// task finishes, or its handle stays in the map.
void DownloadQueue::begin_submission(const std::string& id, rt::TaskHandle task) {
  (*downloads::lock_or_panic(submitting_tasks_))[id] = std::move(task);  // an earlier handle is released
}

// Erasing an unknown id does nothing, which covers a handle that cancel has already taken out.
void DownloadQueue::end_submission(const std::string& id) { downloads::lock_or_panic(submitting_tasks_)->erase(id); }

// A submitted item is not kept: its row and map entry are deleted, and the Submitted status with
// the download id goes out in the event alone.
void DownloadQueue::mark_submitted(const std::string& id, const std::string& download_id, bool after_timeout) {
  auto copy = get(id);
  if (!copy) return;
  // A regular answer needs an item in submitting, a late one any live or failed item. This is an
  // early exit based on a copy; the status list in the DELETE has the final say.
  if (after_timeout ? !is_live(copy->status) && copy->status != QueueItemStatus::Failed
                    : copy->status != QueueItemStatus::Submitting)
    return;
  copy->status = QueueItemStatus::Submitted;
  copy->submitted_download_id = download_id;
  copy->updated_at = clock_();
  {
    auto db = db_->lock();
    auto remove = [&]() -> Result<int64_t> {
      VORN_TRY(auto st, db->prepare_cached(after_timeout ? kDeleteLateSubmitted : kDeleteSubmitted));
      st.bind(1, id);
      return st.execute();
    };
    auto deleted = remove();
    if (!deleted) {
      kLog.warn("⚠️ Failed to delete submitted queue item '{}': {}", id, deleted.error());
      return;
    }
    // Zero rows means another operation changed or removed the item after get. The map then
    // already belongs to that operation, and no event is sent.
    if (*deleted == 0) return;
    write_point(QueueWritePoint::after_delete);
    downloads::lock_or_panic(items_)->erase(id);
  }
  emit(kQueueItemSubmitted, *copy);
}

// The caller decides both whether the item is finished and when it is tried again; max_attempts is
// not consulted here. With attempts at 2, a counted failure that is not terminal stores 3 and
// RetryScheduled, claimable once the time passed to claim_due reaches next_attempt_at. With
// counted false, the error and time are recorded but attempts stays 2.
void DownloadQueue::record_attempt_failure(const std::string& id, const std::string& error, int64_t next_attempt_at,
                                           bool terminal, bool counted) {
  auto copy = get(id);
  if (!copy || copy->status != QueueItemStatus::Submitting) return;
  if (counted) copy->attempts += 1;
  copy->last_error = error;
  copy->next_attempt_at = next_attempt_at;
  copy->updated_at = clock_();
  copy->status = terminal ? QueueItemStatus::Failed : QueueItemStatus::RetryScheduled;
  // Serialised before the lock is taken, so the shared connection is not held up by it.
  const std::string json = to_json_text(*copy);
  {
    auto db = db_->lock();
    auto update = [&]() -> Result<int64_t> {
      VORN_TRY(auto st, db->prepare_cached(kRecordFailure));
      st.bind(1, id).bind(2, status_text(copy->status)).bind(3, json).bind(4, next_attempt_at);
      return st.execute();
    };
    auto changed = update();
    if (!changed) {
      kLog.warn("⚠️ Failed to persist failed queue item '{}': {}", id, changed.error());
      return;
    }
    if (*changed == 0) return;
    downloads::lock_or_panic(items_)->insert_or_assign(id, *copy);
  }
  emit(terminal ? kQueueItemFailed : kQueueItemUpdated, *copy);
}

Result<QueueItem> DownloadQueue::retry(const std::string& id) {
  auto copy = get(id);
  if (!copy) return fail("Queue item not found: " + id);
  if (copy->status != QueueItemStatus::Failed)
    return fail("Queue item '" + id + "' cannot be retried from status " +
                std::string(status_display_name(copy->status)));
  const int64_t now = clock_();
  copy->status = QueueItemStatus::Pending;
  // Starting from zero gives the item its full number of tries again.
  copy->attempts = 0;
  copy->last_error.reset();
  copy->next_attempt_at = now;
  copy->updated_at = now;
  const std::string json = to_json_text(*copy);
  {
    auto db = db_->lock();
    auto update = [&]() -> Result<int64_t> {
      VORN_TRY(auto st, db->prepare_cached(kRetry));
      st.bind(1, id).bind(2, json).bind(3, now);
      return st.execute();
    };
    auto changed = update();
    // Becoming pending puts the row back under the unique index on live dedupe keys. If the same
    // download was enqueued again meanwhile, the update fails here and this item stays failed.
    if (!changed) return fail("Failed to retry queue item '" + id + "': " + changed.error());
    if (*changed == 0) return fail("Queue item '" + id + "' is no longer failed and cannot be retried");
    downloads::lock_or_panic(items_)->insert_or_assign(id, *copy);
  }
  emit(kQueueItemUpdated, *copy);
  return std::move(*copy);
}

Result<void> DownloadQueue::cancel(const std::string& id) {
  auto copy = get(id);
  if (!copy) return fail("Queue item not found: " + id);
  if (!is_live(copy->status)) return fail(cannot_cancel_text(id, copy->status));
  // Declared outside the block, so the handle is destroyed after the task lock is released.
  std::optional<rt::TaskHandle> task;
  {
    auto tasks = downloads::lock_or_panic(submitting_tasks_);
    if (auto it = tasks->find(id); it != tasks->end()) {
      task = std::move(it->second);
      tasks->erase(it);
      // The abort comes before the delete. A result that still gets through either finds the item
      // gone or removes it first, in which case the delete below counts 0.
      task->abort();
    }
  }
  copy->status = QueueItemStatus::Cancelled;
  copy->updated_at = clock_();
  {
    auto db = db_->lock();
    auto remove = [&]() -> Result<int64_t> {
      VORN_TRY(auto st, db->prepare_cached(kCancel));
      st.bind(1, id);
      return st.execute();
    };
    auto deleted = remove();
    if (!deleted) return fail("Failed to cancel queue item '" + id + "': " + deleted.error());
    if (*deleted == 1) {
      write_point(QueueWritePoint::after_delete);
      downloads::lock_or_panic(items_)->erase(id);
    } else {
      // The empty copy marks a lost race, which is answered below once the database lock is free.
      copy.reset();
    }
  }
  if (!copy) {
    auto now_item = get(id);
    // An item that has left the map has no status to show, so the text names Cancelled, whichever
    // operation removed it.
    return fail(cannot_cancel_text(id, now_item ? now_item->status : QueueItemStatus::Cancelled));
  }
  emit(kQueueItemCancelled, *copy);
  return {};
}

// The copies are made under one hold of the map lock, so the list is a consistent snapshot.
// Submitting an item successfully or cancelling it erases its entry, while failed items remain and
// can be retried.
std::vector<QueueItem> DownloadQueue::list() const {
  wait_loaded();
  auto items = downloads::lock_or_panic(items_);
  std::vector<QueueItem> out;
  for (const auto& [id, item] : *items) out.push_back(item);
  return out;
}

std::vector<QueueItem> DownloadQueue::list_by_plugin(const std::string& plugin_id) const {
  wait_loaded();
  auto items = downloads::lock_or_panic(items_);
  std::vector<QueueItem> out;
  for (const auto& [id, item] : *items)
    if (item.plugin_id == plugin_id) out.push_back(item);
  return out;
}

// The copy can be outdated as soon as the lock is released, which is why writers that start from
// it test the status again in their SQL.
std::optional<QueueItem> DownloadQueue::get(const std::string& id) const {
  wait_loaded();
  auto items = downloads::lock_or_panic(items_);
  auto it = items->find(id);
  if (it == items->end()) return std::nullopt;
  return it->second;
}

}  // namespace vorn::download_queue
