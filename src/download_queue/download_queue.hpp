#pragma once
// The persistent queue of download requests (log target
// "Vorn::download_queue"). Every item is a row of "download_queue_items" in
// "downloads.db" (column item_json holds the whole item) and an entry of the
// in-memory map that answers lists without reading the database.
//
// Lock order: the database lock first, then `items`; the emitter lock is
// held only while its handle is copied.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download_queue/queue_item.hpp"
#include "downloads/downloads_db.hpp"
#include "vorn/base/result.hpp"
#include "vorn/plugin_api/plugin_api.hpp"

namespace vorn::download_queue {

/// The table and its two indexes, one batch.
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
    "WHERE status IN ('pending', 'submitting', 'retry_scheduled');";

/// Whole Unix seconds of the wall clock (0 before 1970).
[[nodiscard]] int64_t unix_now_secs();

class DownloadQueue {
 public:
  using Clock = int64_t (*)();

  /// Creates the table when missing and loads the stored items (a row whose
  /// item_json does not read is skipped with a warning and left in place).
  /// Error: "Failed to create download_queue_items table: " + SQLite's text.
  [[nodiscard]] static Result<std::shared_ptr<DownloadQueue>> open(downloads::DownloadsDbHandle db,
                                                                   Clock clock = unix_now_secs);

  DownloadQueue(downloads::DownloadsDbHandle db, Clock clock) : db_(std::move(db)), clock_(clock) {}

  /// Replaces the attached emitter.
  void set_event_emitter(std::shared_ptr<plugin_api::EventEmitter> emitter);
  [[nodiscard]] std::shared_ptr<plugin_api::EventEmitter> event_emitter() const;

  /// Start-up only: every item left submitting by the previous run becomes
  /// pending, due now, and is stored. Sends no events.
  void recover_in_flight();

  /// The upsert of one item; the caller holds the database lock.
  [[nodiscard]] Result<void> persist_item(downloads::DownloadsDb::Guard& db, const QueueItem& item);

  [[nodiscard]] std::vector<QueueItem> list() const;
  [[nodiscard]] std::vector<QueueItem> list_by_plugin(const std::string& plugin_id) const;
  [[nodiscard]] std::optional<QueueItem> get(const std::string& id) const;

 private:
  downloads::DownloadsDbHandle db_;
  Clock clock_;
  mutable rt::PoisonMutex<std::map<std::string, QueueItem>> items_{"download queue mutex poisoned"};
  mutable rt::PoisonMutex<std::shared_ptr<plugin_api::EventEmitter>> emitter_{
      "download queue event_bus mutex poisoned"};
};

}  // namespace vorn::download_queue
