#pragma once
// "downloads.db": the one SQLite connection shared by the download registry
// and the download queue, behind one blocking lock.
//
// Every use of the connection (prepare, bind, step, reset) happens while the
// lock is held, because the connection is opened without SQLite's own mutex.
// An owner that also needs one of its in-memory locks takes this lock first.

#include <filesystem>
#include <memory>
#include <string>

#include "vorn/base/panic.hpp"
#include "vorn/base/result.hpp"
#include "vorn/runtime/poison_mutex.hpp"
#include "vorn/sqlite/connection.hpp"

namespace vorn::downloads {

/// Read-write, create, URI names, no SQLite-internal mutex (0x8046).
inline constexpr int kDownloadsDbOpenFlags = 0x8046;
inline constexpr const char* kDownloadsDbPoisoned = "downloads db mutex poisoned";

class DownloadsDb {
 public:
  /// Exclusive use of the connection while alive. A holder that leaves by an
  /// exception poisons the lock.
  using Guard = rt::PoisonMutex<sqlite::Connection>::Guard;

  explicit DownloadsDb(sqlite::Connection conn) : conn_(kDownloadsDbPoisoned, std::move(conn)) {}
  DownloadsDb(const DownloadsDb&) = delete;
  DownloadsDb& operator=(const DownloadsDb&) = delete;

  /// Waits for the lock. Panics with "downloads db mutex poisoned" when an
  /// earlier holder left by an exception.
  [[nodiscard]] Guard lock();

 private:
  rt::PoisonMutex<sqlite::Connection> conn_;
};

using DownloadsDbHandle = std::shared_ptr<DownloadsDb>;

/// Opens (creating when missing) the database file at `path`. Error:
/// "Failed to open downloads DB at <path>: <SQLite's message>".
[[nodiscard]] Result<DownloadsDbHandle> open_downloads_db(const std::filesystem::path& path);

/// Locks `m`; panics with the lock's own fixed text when it is poisoned.
template <class T>
[[nodiscard]] typename rt::PoisonMutex<T>::Guard lock_or_panic(rt::PoisonMutex<T>& m) {
  auto g = m.lock();
  if (!g) vorn::panic(m.poison_message());
  return std::move(*g);
}

/// The lock of the shared handle (see DownloadsDb::lock).
[[nodiscard]] DownloadsDb::Guard lock_downloads_db(DownloadsDb& db);

/// Whether the connection's last failure said the file is no database or a
/// corrupt one (SQLITE_NOTADB, SQLITE_CORRUPT).
[[nodiscard]] bool last_failure_was_corruption(DownloadsDb& db);

/// Moves the file at `path` and its journal files ("-journal", "-wal",
/// "-shm") aside to "<name>.corrupt-<UTC stamp>" (+ the same suffixes), so
/// that a fresh file can be opened in its place. The new path of the file.
[[nodiscard]] Result<std::filesystem::path> set_aside_corrupt_db(const std::filesystem::path& path);

}  // namespace vorn::downloads
