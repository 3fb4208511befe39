#pragma once
// The download sessions that plugins report, kept in memory and in
// "downloads.db" (log target "Vorn::downloads::registry").
//
// Tables: "download_sessions" (one row per session, the latest report as
// compact JSON in info_json) and "download_complete_latch" (ids whose
// completion was announced, so it is announced once, also across restarts).
// Lock order: the database lock first, then at most one of the sessions,
// latched, emitter and outbox locks, each released before the next.
//
// Threads: plugins report from any thread. A report is one critical section
// under the database lock: it reads the previous report and the latch,
// stores the new one and builds its events into the outbox. The events are
// delivered after the lock is released, by whichever reporting thread is not
// already delivering: one deliverer at a time takes them in the order the
// reports took effect, so every session's events keep that order, and a
// handler that reports again (on the delivering thread) only adds to the
// outbox instead of waiting on a lock its own caller holds.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "downloads/downloads_db.hpp"
#include "downloads/download_info.hpp"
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

/// The events a stored report causes, in order, given the previous report of
/// the session (null when none) and whether its completion was latched.
[[nodiscard]] std::vector<const char*> choose_session_events(const plugins::DownloadInfo* previous, bool was_latched,
                                                             const plugins::DownloadInfo& next);
/// Whether `next` differs from `previous` in bytes, status, speeds, ETA or
/// by more than 0.01 in progress (single precision; NaN never differs).
[[nodiscard]] bool is_material_change(const plugins::DownloadInfo& previous, const plugins::DownloadInfo& next);

inline constexpr const char* kSessionStarted = "download:session_started";
inline constexpr const char* kSessionProgress = "download:session_progress";
inline constexpr const char* kSessionCompleted = "download:session_completed";
inline constexpr const char* kSessionFailed = "download:session_failed";

class DownloadRegistry final : public plugin_api::DownloadSessionHost {
 public:
  static constexpr std::string_view kTypeName = "vorn::downloads::DownloadRegistry";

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
  /// The reports whose plugin id equals `plugin_id` byte for byte.
  [[nodiscard]] std::vector<plugins::DownloadInfo> list_sessions_by_plugin(std::string_view plugin_id) const;
  [[nodiscard]] bool is_latched(const std::string& id) const;

  /// Stores a report and announces what changed (see choose_session_events).
  void upsert_session(plugins::DownloadInfo info);

  // DownloadSessionHost, in slot order.
  void register_session(std::string_view download_info_json) override;
  void update_session(std::string_view download_info_json) override;
  void remove_session(std::string_view session_id) override;
  [[nodiscard]] std::string list_sessions_json_for_plugin(std::string_view plugin_id) override;
  [[nodiscard]] std::string list_sessions_json() override;
  [[nodiscard]] plugin_api::TypedRef as_any() noexcept override;

  [[nodiscard]] const DownloadsDbHandle& db() const { return db_; }

 private:
  struct PendingEvent {
    std::shared_ptr<plugin_api::EventEmitter> emitter;
    const char* name = nullptr;
    plugin_api::JsonValue payload;
    std::string session_id;
    std::string session_name;
  };
  /// Delivers the outbox unless this or another thread is delivering it.
  void deliver_pending();

  DownloadsDbHandle db_;
  mutable rt::PoisonMutex<std::map<std::string, plugins::DownloadInfo>> sessions_{
      "download registry mutex poisoned"};
  mutable rt::PoisonMutex<std::set<std::string>> latched_{"download complete_latch mutex poisoned"};
  mutable rt::PoisonMutex<std::shared_ptr<plugin_api::EventEmitter>> emitter_{
      "download registry event_bus mutex poisoned"};
  struct Outbox {
    std::deque<PendingEvent> events;
    bool delivering = false;
  };
  rt::PoisonMutex<Outbox> outbox_{"download registry outbox mutex poisoned"};
};

}  // namespace vorn::downloads
