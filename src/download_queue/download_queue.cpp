/*
 * Keeps queue items in an in-memory map backed by a SQLite table. open creates the table and fills
 * the map from the stored JSON; recover_in_flight works on that filled map and writes its changes
 * back through persist_item. The list and get calls copy items out under the map's lock, so
 * callers hold no references into shared state.
 */
#include "download_queue/download_queue.hpp"

#include <chrono>

#include "vorn/log/log.hpp"

namespace vorn::download_queue {

namespace {
vorn::log::Logger kLog("Vorn::download_queue");

// created_at is absent from the update list, so rewriting an existing id keeps the column's first
// value. Only a clash on id turns into an update: a live item with a new id but the dedupe_key of
// another live item breaks the unique index, and the statement fails.
constexpr const char* kUpsert =
    "INSERT INTO download_queue_items (id, plugin_id, dedupe_key, item_json, status, next_attempt_at, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(id) DO UPDATE SET plugin_id = excluded.plugin_id, dedupe_key = excluded.dedupe_key, "
    "item_json = excluded.item_json, status = excluded.status, next_attempt_at = excluded.next_attempt_at";
}  // namespace

int64_t unix_now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

Result<std::shared_ptr<DownloadQueue>> DownloadQueue::open(downloads::DownloadsDbHandle db, Clock clock) {
  {
    // Held in its own block so that the lock is free again when the load below takes it.
    auto guard = db->lock();
    if (auto r = guard->execute_batch(kQueueSchema); !r)
      return fail("Failed to create download_queue_items table: " + r.error());
  }
  auto queue = std::make_shared<DownloadQueue>(db, clock);
  {
    auto guard = db->lock();
    auto st = guard->prepare_cached("SELECT id, item_json FROM download_queue_items");
    if (!st) {
      // A load query that cannot be prepared does not fail the opening; the queue starts with an
      // empty map.
      kLog.warn("⚠️ Failed to prepare queue load query: {}", st.error());
    } else {
      while (true) {
        auto row = st->step();
        if (!row || !*row) break;  // a stepping error keeps what was read
        auto id = st->column_text(0);
        auto json = st->column_text(1);
        if (!id || !json) continue;
        auto item = queue_item_from_json_text(*json);
        if (!item) {
          kLog.warn("⚠️ Skipping corrupt queue item row '{}': {}", *id, item.error());
          continue;
        }
        // The key is the id column, while the item comes wholly from its JSON; the status and time
        // columns are not read back.
        downloads::lock_or_panic(queue->items_)->insert_or_assign(*id, std::move(*item));
      }
    }
  }
  size_t loaded = downloads::lock_or_panic(queue->items_)->size();
  kLog.info("📦 DownloadQueue opened — {} item(s) restored from disk", loaded);
  return queue;
}

void DownloadQueue::set_event_emitter(std::shared_ptr<plugin_api::EventEmitter> emitter) {
  *downloads::lock_or_panic(emitter_) = std::move(emitter);
}

std::shared_ptr<plugin_api::EventEmitter> DownloadQueue::event_emitter() const {
  // The copied shared pointer keeps the emitter alive for the caller even if it is replaced
  // meanwhile.
  return *downloads::lock_or_panic(emitter_);
}

// The separate columns repeat values from the JSON so that SQL can index them. The status column
// must hold the text from status_text, since the partial dedupe index compares against those
// words.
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
  int64_t now = clock_();
  std::vector<std::string> ids;
  {
    // Only the map lock is held here, and it is dropped before the database lock is taken; keeping
    // it would reverse the lock order.
    auto items = downloads::lock_or_panic(items_);
    for (const auto& [id, item] : *items)
      if (item.status == QueueItemStatus::Submitting) ids.push_back(id);
  }
  if (ids.empty()) return;
  kLog.info("🔄 Recovering {} orphaned in-flight queue item(s) to Pending", ids.size());
  auto db = db_->lock();
  auto items = downloads::lock_or_panic(items_);
  for (const auto& id : ids) {
    // The map was unlocked in between, so each id is looked up again instead of trusting an
    // earlier iterator.
    auto it = items->find(id);
    if (it == items->end()) continue;
    it->second.status = QueueItemStatus::Pending;
    it->second.next_attempt_at = now;
    it->second.updated_at = now;
    // The map is changed before the write. If the write fails, the item is pending in memory while
    // its row still says submitting, and the loop goes on.
    if (auto r = persist_item(db, it->second); !r) kLog.warn("⚠️ Failed to recover queue item '{}': {}", id, r.error());
  }
}

std::vector<QueueItem> DownloadQueue::list() const {
  auto items = downloads::lock_or_panic(items_);
  std::vector<QueueItem> out;
  // Items come out in id order, the map's key order, not by age or due time.
  for (const auto& [id, item] : *items) out.push_back(item);
  return out;
}

std::vector<QueueItem> DownloadQueue::list_by_plugin(const std::string& plugin_id) const {
  auto items = downloads::lock_or_panic(items_);
  std::vector<QueueItem> out;
  for (const auto& [id, item] : *items)
    if (item.plugin_id == plugin_id) out.push_back(item);
  return out;
}

std::optional<QueueItem> DownloadQueue::get(const std::string& id) const {
  auto items = downloads::lock_or_panic(items_);
  auto it = items->find(id);
  if (it == items->end()) return std::nullopt;
  return it->second;
}

}  // namespace vorn::download_queue
