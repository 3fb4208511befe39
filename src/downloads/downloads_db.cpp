#include "downloads/downloads_db.hpp"

#include <fmt/format.h>

#include <exception>

#include "vorn/base/panic.hpp"

namespace vorn::downloads {

DownloadsDb::Guard::Guard(DownloadsDb& db)
    : db_(&db), lock_(db.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
  if (db_->poisoned_) {
    lock_.unlock();
    vorn::panic("downloads db mutex poisoned");
  }
}

DownloadsDb::Guard::Guard(Guard&& other) noexcept
    : db_(other.db_), lock_(std::move(other.lock_)), exceptions_at_entry_(other.exceptions_at_entry_) {}

DownloadsDb::Guard::~Guard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) db_->poisoned_ = true;
}

DownloadsDb::Guard DownloadsDb::lock() { return Guard(*this); }

DownloadsDb::Guard lock_downloads_db(DownloadsDb& db) { return db.lock(); }

Result<DownloadsDbHandle> open_downloads_db(const std::filesystem::path& path) {
  auto conn = sqlite::Connection::open(path, kDownloadsDbOpenFlags);
  if (!conn) return fail(fmt::format("Failed to open downloads DB at {}: {}", path.string(), conn.error()));
  conn->set_cache_capacity(sqlite::Connection::kDefaultCacheCapacity);
  return std::make_shared<DownloadsDb>(std::move(*conn));
}

}  // namespace vorn::downloads
