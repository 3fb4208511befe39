#include "downloads/downloads_db.hpp"

#include <fmt/format.h>

#include "vorn/base/panic.hpp"

namespace vorn::downloads {

DownloadsDb::Guard DownloadsDb::lock() {
  return lock_or_panic(conn_);
}

DownloadsDb::Guard lock_downloads_db(DownloadsDb& db) { return db.lock(); }

Result<DownloadsDbHandle> open_downloads_db(const std::filesystem::path& path) {
  auto conn = sqlite::Connection::open(path, kDownloadsDbOpenFlags);
  if (!conn) return fail(fmt::format("Failed to open downloads DB at {}: {}", path.string(), conn.error()));
  conn->set_cache_capacity(sqlite::Connection::kDefaultCacheCapacity);
  return std::make_shared<DownloadsDb>(std::move(*conn));
}

}  // namespace vorn::downloads
