#pragma once
// The persistent queue of download requests (log target
// "Vorn::download_queue"). Every item is a row of "download_queue_items" in
// "downloads.db" (column item_json holds the whole item) and an entry of the
// in-memory map that answers lists without reading the database.
//
// Lock order: the database lock first, then `items`; the emitter and
// submitting-tasks locks are held only while one handle is copied, stored,
// removed or aborted. Events go out with no lock of the queue held.
//
// Races are settled by the table: every change is a statement guarded by
// the status it expects (or, for enqueue, by the unique index on live dedupe
// keys), and the map changes only when the statement changed a row. A new
// item and a claim enter the map before the database lock is released, so
// whoever loses the row race finds the winner in the map.
//
// Threads: any thread (command threads, the worker and its submission tasks).
// A queue opened for the start loads its rows on the blocking pool; until
// then every operation waits (tasks await `loaded()` instead).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "downloads/queue/queue_item.hpp"
#include "downloads/downloads_db.hpp"
#include "vorn/base/result.hpp"
#include "vorn/plugin_api/plugin_api.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/runtime/watch.hpp"

namespace vorn::download_queue {

/// The table and its indexes, one batch. The last index serves the claim
/// (one plugin's due items by time) without a sort; files made before it
/// existed gain it at the next open.
inline constexpr const char* kQueueSchema =
    "CREATE TABLE IF NOT EXISTS download_queue_items ("
    "id TEXT PRIMARY KEY, "
    "plugin_id TEXT NOT NULL, "
    "dedupe_key TEXT NOT NULL, "
    "item_json TEXT NOT NULL, "
    "status TEXT NOT NULL, "
    "next_attempt_at INTEGER NOT NULL, "
    "created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_queue_status_next_attempt ON download_queue_items(status, next_attempt_at);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_queue_dedupe ON download_queue_items(dedupe_key) "
    "WHERE status IN ('pending', 'submitting', 'retry_scheduled');"
    "CREATE INDEX IF NOT EXISTS idx_queue_plugin_due ON download_queue_items(plugin_id, next_attempt_at) "
    "WHERE status IN ('pending', 'retry_scheduled');";

inline constexpr const char* kQueueItemAdded = "download:queue_item_added";
inline constexpr const char* kQueueItemUpdated = "download:queue_item_updated";
inline constexpr const char* kQueueItemFailed = "download:queue_item_failed";
inline constexpr const char* kQueueItemSubmitted = "download:queue_item_submitted";
inline constexpr const char* kQueueItemCancelled = "download:queue_item_cancelled";

/// {"queueItemId", "pluginId", "item", "timestamp"}.
[[nodiscard]] plugin_api::JsonValue queue_item_event_payload(const QueueItem& item, int64_t timestamp);

/// Whole Unix seconds of the wall clock (0 before 1970).
[[nodiscard]] int64_t unix_now_secs();

/// Points inside the queue's writes where tests can stop the process
/// (crash-safety tests); the hook runs after the named step has completed:
/// a new row stored but not yet in the map, the claim's rows changed but
/// not yet committed, a row deleted but not yet announced.
enum class QueueWritePoint { after_persist, inside_claim, after_delete };
using QueueWriteHook = void (*)(QueueWritePoint);
/// Installs a process-wide hook (nullptr removes it). For tests only.
void set_queue_write_hook(QueueWriteHook hook);

class DownloadQueue {
 public:
  using Clock = int64_t (*)();

  /// Creates the table when missing and loads the stored items. A row whose
  /// item_json does not read is skipped with a warning and left in place,
  /// its status set to 'failed' so that it neither holds its dedupe key
  /// nor takes a claim's place.
  /// Error: "Failed to create download_queue_items table: " + SQLite's text.
  [[nodiscard]] static Result<std::shared_ptr<DownloadQueue>> open(downloads::DownloadsDbHandle db,
                                                                   Clock clock = unix_now_secs);

  /// For the application's start: creates the table and returns without
  /// reading a row. The stored items load on the global runtime's blocking
  /// pool, then the items left submitting are
  /// recovered as recover_in_flight does; every operation of the queue waits
  /// for that, and tasks await `loaded()`. Same rules and error as open.
  [[nodiscard]] static Result<std::shared_ptr<DownloadQueue>> open_loading(downloads::DownloadsDbHandle db,
                                                                           Clock clock = unix_now_secs);

  DownloadQueue(downloads::DownloadsDbHandle db, Clock clock) : db_(std::move(db)), clock_(clock) {}

  /// Completes once the stored items are loaded (at once after open).
  [[nodiscard]] rt::Awaitable<void> loaded() const;
  [[nodiscard]] bool is_loaded() const { return loaded_.load(std::memory_order_acquire); }

  /// Replaces the attached emitter.
  void set_event_emitter(std::shared_ptr<plugin_api::EventEmitter> emitter);
  [[nodiscard]] std::shared_ptr<plugin_api::EventEmitter> event_emitter() const;

  /// Start-up only: every item left submitting by the previous run becomes
  /// pending, due now, and is stored. Sends no events.
  void recover_in_flight();

  /// The upsert of one item; the caller holds the database lock.
  [[nodiscard]] Result<void> persist_item(downloads::DownloadsDb::Guard& db, const QueueItem& item);

  /// Stores a new item and announces it, or answers the live item that
  /// holds its dedupe key (then nothing is stored or sent). Error:
  /// "Failed to enqueue item '<id>': <reason>".
  [[nodiscard]] Result<QueueItem> enqueue(QueueItem item);

  /// Claims up to `limit` due items of the plugin (oldest next attempt
  /// first) in one deferred transaction: each becomes submitting and is
  /// announced. Failures are logged and claim nothing.
  [[nodiscard]] std::vector<QueueItem> claim_due(const std::string& plugin_id, uint32_t limit, int64_t now);

  /// The submission task of a claimed item, for cancel to abort.
  void begin_submission(const std::string& id, rt::TaskHandle task);
  void end_submission(const std::string& id);

  /// The plugin accepted a submitting item: it leaves the queue. After the
  /// submission's time-out was recorded, the item is no longer submitting
  /// (rescheduled, failed, or retried by the user) and `after_timeout`
  /// settles it from those statuses instead.
  void mark_submitted(const std::string& id, const std::string& download_id, bool after_timeout = false);
  /// A submitting item's attempt failed: retry_scheduled, or failed when
  /// terminal; "attempts" goes up only when counted.
  void record_attempt_failure(const std::string& id, const std::string& error, int64_t next_attempt_at, bool terminal,
                              bool counted);

  /// A failed item starts afresh: pending, due now, no attempts.
  [[nodiscard]] Result<QueueItem> retry(const std::string& id);
  /// A live item leaves the queue; its running submission is aborted.
  [[nodiscard]] Result<void> cancel(const std::string& id);

  /// The queue's clock: whole Unix seconds.
  [[nodiscard]] int64_t now() const { return clock_(); }

  [[nodiscard]] std::vector<QueueItem> list() const;
  [[nodiscard]] std::vector<QueueItem> list_by_plugin(const std::string& plugin_id) const;
  [[nodiscard]] std::optional<QueueItem> get(const std::string& id) const;

 private:
  /// Creates the table when missing.
  [[nodiscard]] static Result<void> create_table(downloads::DownloadsDb& db);
  /// Reads every stored row into the map and sets corrupt ones aside.
  void load_rows();
  void recover_loaded_in_flight();
  void mark_loaded();
  /// Blocks until the load ended (a flag read once it has).
  void wait_loaded() const;
  void emit(const char* event, const QueueItem& item) const;
  /// The live item with this dedupe key, if any, found by the table's
  /// unique index; the caller holds the database lock.
  [[nodiscard]] std::optional<QueueItem> live_with_key(downloads::DownloadsDb::Guard& db,
                                                       const std::string& dedupe_key) const;

  downloads::DownloadsDbHandle db_;
  Clock clock_;
  mutable rt::PoisonMutex<std::map<std::string, QueueItem>> items_{"download queue mutex poisoned"};
  mutable rt::PoisonMutex<std::shared_ptr<plugin_api::EventEmitter>> emitter_{
      "download queue event_bus mutex poisoned"};
  rt::PoisonMutex<std::map<std::string, rt::TaskHandle>> submitting_tasks_{
      "download queue submitting_tasks mutex poisoned"};
  std::atomic<bool> loaded_{true};
  rt::WatchSender<bool> loaded_tx_;
  rt::WatchReceiver<bool> loaded_rx_;
};

}  // namespace vorn::download_queue
