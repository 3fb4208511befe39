#pragma once
// "downloads.db": the one SQLite connection shared by the download registry
// and the download queue, behind one blocking lock.
//
// Every use of the connection (prepare, bind, step, reset) happens while the
// lock is held, because the connection is opened without SQLite's own mutex.
// An owner that also needs one of its in-memory locks takes this lock first.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "vorn/base/result.hpp"
#include "vorn/sqlite/connection.hpp"

namespace vorn::downloads {

/// Read-write, create, URI names, no SQLite-internal mutex (0x8046).
inline constexpr int kDownloadsDbOpenFlags = 0x8046;

class DownloadsDb {
 public:
  /// Exclusive use of the connection while alive. A holder that leaves by an
  /// exception poisons the lock.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    [[nodiscard]] sqlite::Connection& conn() { return db_->conn_; }
    sqlite::Connection* operator->() { return &db_->conn_; }

   private:
    friend class DownloadsDb;
    explicit Guard(DownloadsDb& db);
    DownloadsDb* db_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  explicit DownloadsDb(sqlite::Connection conn) : conn_(std::move(conn)) {}
  DownloadsDb(const DownloadsDb&) = delete;
  DownloadsDb& operator=(const DownloadsDb&) = delete;

  /// Waits for the lock. Panics with "downloads db mutex poisoned" when an
  /// earlier holder left by an exception.
  [[nodiscard]] Guard lock();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  sqlite::Connection conn_;
};

using DownloadsDbHandle = std::shared_ptr<DownloadsDb>;

/// Opens (creating when missing) the database file at `path`. Error:
/// "Failed to open downloads DB at <path>: <SQLite's message>".
[[nodiscard]] Result<DownloadsDbHandle> open_downloads_db(const std::filesystem::path& path);

/// The lock of the shared handle (see DownloadsDb::lock).
[[nodiscard]] DownloadsDb::Guard lock_downloads_db(DownloadsDb& db);

}  // namespace vorn::downloads
