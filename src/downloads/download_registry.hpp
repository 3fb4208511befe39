#pragma once
// The download sessions that plugins report, kept in memory and in
// "downloads.db" (log target "Vorn::downloads::registry").
//
// Tables: "download_sessions" (one row per session, the latest report as
// compact JSON in info_json) and "download_complete_latch" (ids whose
// completion was announced, so it is announced once, also across restarts).
// Lock order: the database lock first, then at most one of the sessions,
// latched and emitter locks.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "downloads/downloads_db.hpp"
#include "plugins/download_info.hpp"
#include "vorn/base/result.hpp"
#include "vorn/plugin_api/plugin_api.hpp"

namespace vorn::downloads {

inline constexpr const char* kRegistrySchema =
    "CREATE TABLE IF NOT EXISTS download_sessions ("
    "id TEXT PRIMARY KEY, "
    "plugin_id TEXT NOT NULL, "
    "info_json TEXT NOT NULL, "
    "created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS download_complete_latch (id TEXT PRIMARY KEY);";

class DownloadRegistry {
 public:
  /// Creates the tables when missing and loads the stored sessions and the
  /// latch. Error: "Failed to create download_sessions table: " + SQLite's text.
  [[nodiscard]] static Result<std::shared_ptr<DownloadRegistry>> open(DownloadsDbHandle db);

  explicit DownloadRegistry(DownloadsDbHandle db) : db_(std::move(db)) {}

  /// Attaches the emitter, releasing any earlier one.
  void set_event_emitter(std::shared_ptr<plugin_api::EventEmitter> emitter);
  [[nodiscard]] std::shared_ptr<plugin_api::EventEmitter> event_emitter() const;

  /// The stored report of a session, or none.
  [[nodiscard]] std::optional<plugins::DownloadInfo> get_session(const std::string& id) const;
  [[nodiscard]] std::vector<plugins::DownloadInfo> list_sessions() const;
  [[nodiscard]] bool is_latched(const std::string& id) const;

  [[nodiscard]] const DownloadsDbHandle& db() const { return db_; }

 private:
  DownloadsDbHandle db_;
  mutable rt::PoisonMutex<std::map<std::string, plugins::DownloadInfo>> sessions_{
      "download registry mutex poisoned"};
  mutable rt::PoisonMutex<std::set<std::string>> latched_{"download complete_latch mutex poisoned"};
  mutable rt::PoisonMutex<std::shared_ptr<plugin_api::EventEmitter>> emitter_{
      "download registry event_bus mutex poisoned"};
};

}  // namespace vorn::downloads
