#include "downloads/downloads_db.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "vorn/base/panic.hpp"

namespace vorn::downloads {

namespace {
// Issued when the file is opened: the write-ahead log, kept in the file
// itself, and commits that do not wait for the disk.
constexpr const char* kDownloadsDbPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
}  // namespace

DownloadsDb::Guard DownloadsDb::lock() {
  return lock_or_panic(conn_);
}

DownloadsDb::Guard lock_downloads_db(DownloadsDb& db) { return db.lock(); }

Result<DownloadsDbHandle> open_downloads_db(const std::filesystem::path& path) {
  auto conn = sqlite::Connection::open(path, kDownloadsDbOpenFlags);
  if (!conn) return fail(fmt::format("Failed to open downloads DB at {}: {}", path.string(), conn.error()));
  conn->set_cache_capacity(sqlite::Connection::kDefaultCacheCapacity);
  // A write-ahead log, flushed at checkpoints only: a progress report costs
  // a write to the log, not a disk flush under the lock that the queue's
  // commands need. A committed row is in the log before the commit returns,
  // so it outlives the process being killed at any point.
  if (auto journal = conn->execute_batch(kDownloadsDbPragmas); !journal) {
    // A damaged file fails here first. It is handed over all the same: the
    // start sets it aside when its first table cannot be made, and a fresh
    // file gets the pragmas when it is opened.
    const int code = conn->last_error_code();
    if (code != sqlite::kNotADatabase && code != sqlite::kCorrupt)
      return fail(fmt::format("Failed to open downloads DB at {}: {}", path.string(), journal.error()));
  }
  return std::make_shared<DownloadsDb>(std::move(*conn));
}

bool last_failure_was_corruption(DownloadsDb& db) {
  const int code = db.lock()->last_error_code();
  return code == sqlite::kNotADatabase || code == sqlite::kCorrupt;
}

Result<std::filesystem::path> set_aside_corrupt_db(const std::filesystem::path& path) {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string suffix = fmt::format(".corrupt-{:%Y%m%dT%H%M%SZ}", now);
  std::filesystem::path moved = path;
  moved += suffix;
  std::error_code ec;
  std::filesystem::rename(path, moved, ec);
  if (ec) return fail(fmt::format("Failed to move {} aside: {}", path.string(), ec.message()));
  // A journal left beside a fresh file would be played back into it.
  for (const char* extra : {"-journal", "-wal", "-shm"}) {
    std::filesystem::path from = path;
    from += extra;
    if (!std::filesystem::exists(std::filesystem::symlink_status(from, ec))) continue;
    std::filesystem::path to = moved;
    to += extra;
    std::filesystem::rename(from, to, ec);
    if (ec) return fail(fmt::format("Failed to move {} aside: {}", from.string(), ec.message()));
  }
  return moved;
}

}  // namespace vorn::downloads
