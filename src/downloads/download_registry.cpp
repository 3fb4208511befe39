/*
 * Keeps the latest report of each session in memory and in SQLite, and turns reports into events.
 * A report is parsed, compared with the previous one, stored and queued by upsert_session, then
 * sent by deliver_pending. The database is read back only in open; queries are answered from
 * memory. An emitter has to be attached before the reports it should announce, because a report
 * stored without one queues nothing and is not replayed later.
 */
#include "downloads/download_registry.hpp"

#include <cmath>

#include "events/emit_json_event.hpp"
#include "vorn/log/log.hpp"

namespace vorn::downloads {

namespace {
vorn::log::Logger kLog("Vorn::downloads::registry");

using plugins::DownloadInfo;
using plugins::DownloadStatus;

// The update leaves the created_at column alone: a first report with 100 and a later one with 200
// keep 100 in the column and 200 inside info_json. Loading reads only info_json, so memory shows
// 200 after a restart.
constexpr const char* kStoreSession =
    "INSERT INTO download_sessions (id, plugin_id, info_json, created_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(id) DO UPDATE SET plugin_id = excluded.plugin_id, info_json = excluded.info_json";
// Each completed report of a session runs this insert again, so an id that is already there must
// not count as an error.
constexpr const char* kStoreLatch = "INSERT OR IGNORE INTO download_complete_latch (id) VALUES (?1)";
constexpr const char* kDeleteSession = "DELETE FROM download_sessions WHERE id = ?1";
constexpr const char* kDeleteLatch = "DELETE FROM download_complete_latch WHERE id = ?1";

/// One compact JSON array of the reports; "[]" when one cannot be written.
std::string sessions_array_text(const std::vector<DownloadInfo>& infos) {
  std::string out = "[";
  for (const auto& info : infos) {
    auto text = plugins::download_info_to_text(info);
    if (!text) return "[]";
    // Anything longer than the opening bracket means that an entry was already written and a comma
    // is due.
    if (out.size() > 1) out += ',';
    out += *text;
  }
  out += ']';
  return out;
}

}  // namespace

// Name, total size and custom data are not compared, so a report that changes only those is stored
// without a progress event.
bool is_material_change(const DownloadInfo& previous, const DownloadInfo& next) {
  if (previous.downloaded_bytes != next.downloaded_bytes) return true;
  // With nothing else changed, 42.0 to 42.005 stays quiet and 42.0 to 42.02 counts as a change.
  const float diff = std::fabs(next.progress_percent - previous.progress_percent);
  if (diff > 0.01f) return true;  // NaN compares false: never material
  return previous.status != next.status || previous.download_speed != next.download_speed ||
         previous.average_download_speed != next.average_download_speed ||
         previous.upload_speed != next.upload_speed || previous.eta_seconds != next.eta_seconds;
}

std::vector<const char*> choose_session_events(const DownloadInfo* previous, bool was_latched,
                                               const DownloadInfo& next) {
  switch (next.status) {
    case DownloadStatus::completed:
      if (was_latched || (previous && previous->status == DownloadStatus::completed)) return {};
      // A session whose first report is already completed stays silent. upsert_session latches it
      // all the same, so later completed reports stay silent too.
      if (!previous) return {};
      return {kSessionCompleted};
    case DownloadStatus::failed:
      // Failures have no latch: failed, downloading, failed announces the failure twice, and a
      // first report that is already failed is announced as well.
      if (previous && previous->status == DownloadStatus::failed) return {};
      return {kSessionFailed};
    case DownloadStatus::paused:
      if (!previous || is_material_change(*previous, next)) return {kSessionProgress};
      return {};
    case DownloadStatus::downloading:
      // Going back to downloading from paused or failed counts as a new start, whether or not the
      // numbers moved. Queued to downloading gives progress only, since the start was announced
      // with the first report.
      if (previous && (previous->status == DownloadStatus::paused || previous->status == DownloadStatus::failed))
        return {kSessionStarted, kSessionProgress};
      [[fallthrough]];
    case DownloadStatus::queued:
    case DownloadStatus::verifying:
      if (!previous) return {kSessionStarted, kSessionProgress};
      if (is_material_change(*previous, next)) return {kSessionProgress};
      return {};
  }
  // Each enumerator returns above; this covers a value outside the enum.
  return {};
}

Result<std::shared_ptr<DownloadRegistry>> DownloadRegistry::open(DownloadsDbHandle db) {
  {
    auto guard = db->lock();
    if (auto r = guard->execute_batch(kRegistrySchema); !r)
      return fail("Failed to create download_sessions table: " + r.error());
  }
  auto reg = std::make_shared<DownloadRegistry>(db);
  std::set<std::string> completed;
  {
    // The guard is declared before the statement, so the statement is released while the database
    // lock is still held.
    auto guard = db->lock();
    auto st = guard->prepare_cached("SELECT id, info_json FROM download_sessions");
    // A failed load is only logged: the registry then opens without the stored sessions instead of
    // refusing to start.
    if (!st) {
      kLog.warn("⚠️ Failed to prepare load query: {}", st.error());
    } else {
      while (true) {
        auto row = st->step();
        if (!row || !*row) break;  // a stepping error keeps what was read
        auto id = st->column_text(0);
        auto text = st->column_text(1);
        if (!id || !text) continue;
        auto info = plugins::read_download_info(*text);
        // The unreadable row is left in the table, where the next report with the same id
        // overwrites it.
        if (!info) {
          kLog.warn("⚠️ Skipping corrupt session row '{}': {}", *id, info.error().text());
          continue;
        }
        if (info->status == plugins::DownloadStatus::completed) completed.insert(*id);
        // The key is the row's id column, not the id inside the JSON.
        lock_or_panic(reg->sessions_)->insert_or_assign(*id, std::move(*info));
      }
    }
  }
  {
    auto guard = db->lock();
    if (auto st = guard->prepare_cached("SELECT id FROM download_complete_latch")) {
      while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        if (auto id = st->column_text(0)) lock_or_panic(reg->latched_)->insert(*id);
      }
    }
  }
  // A stored completed session is latched even when its latch row is missing.
  lock_or_panic(reg->latched_)->insert(completed.begin(), completed.end());
  size_t loaded = lock_or_panic(reg->sessions_)->size();
  kLog.info("📦 DownloadRegistry opened — {} session(s) restored from disk", loaded);
  return reg;
}

void DownloadRegistry::set_event_emitter(std::shared_ptr<plugin_api::EventEmitter> emitter) {
  *lock_or_panic(emitter_) = std::move(emitter);
}

// Returns a shared copy, so an emitter that is replaced while an event is being sent stays alive
// until the send ends.
std::shared_ptr<plugin_api::EventEmitter> DownloadRegistry::event_emitter() const {
  return *lock_or_panic(emitter_);
}

std::optional<DownloadInfo> DownloadRegistry::get_session(const std::string& id) const {
  auto sessions = lock_or_panic(sessions_);
  auto it = sessions->find(id);
  if (it == sessions->end()) return std::nullopt;
  return it->second;
}

std::vector<DownloadInfo> DownloadRegistry::list_sessions() const {
  auto sessions = lock_or_panic(sessions_);
  std::vector<DownloadInfo> out;
  for (const auto& [id, info] : *sessions) out.push_back(info);
  return out;
}

std::vector<DownloadInfo> DownloadRegistry::list_sessions_by_plugin(std::string_view plugin_id) const {
  auto sessions = lock_or_panic(sessions_);
  std::vector<DownloadInfo> out;
  for (const auto& [id, info] : *sessions)
    if (info.plugin_id == plugin_id) out.push_back(info);
  return out;
}

void DownloadRegistry::upsert_session(DownloadInfo info) {
  {
    auto db = db_->lock();
    // Copied out because the map entry is overwritten below, before the events are chosen from the
    // old report.
    std::optional<DownloadInfo> previous;
    {
      auto sessions = lock_or_panic(sessions_);
      if (auto it = sessions->find(info.id); it != sessions->end()) previous = it->second;
    }
    // Must be read before this report sets its own latch further down; otherwise a first
    // completion would look already announced and stay silent.
    const bool was_latched = lock_or_panic(latched_)->contains(info.id);

    if (auto text = plugins::download_info_to_text(info); !text) {
      kLog.warn("⚠️ Failed to serialise DownloadInfo '{}': {}", info.id, text.error().text());
    } else {
      auto store = [&]() -> Result<int64_t> {
        VORN_TRY(auto st, db->prepare_cached(kStoreSession));
        st.bind(1, info.id).bind(2, info.plugin_id).bind(3, *text).bind(4, info.created_at);
        return st.execute();
      };
      if (auto stored = store(); !stored) kLog.warn("⚠️ Failed to persist session '{}': {}", info.id, stored.error());
    }
    // Memory takes the report even when the write above failed, so queries and events stay
    // current. The stored row lags until a later write succeeds.
    lock_or_panic(sessions_)->insert_or_assign(info.id, info);

    // Built here, in the order the reports take effect; sent after the lock.
    if (auto emitter = event_emitter()) {
      const auto names = choose_session_events(previous ? &*previous : nullptr, was_latched, info);
      for (const char* name : names) {
        // The emitter, payload and timestamp are fixed now, so a later report or a change of
        // emitter does not alter an event that is still waiting.
        PendingEvent ev{emitter, name, plugins::download_update_payload(info), info.id, info.name};
        lock_or_panic(outbox_)->events.push_back(std::move(ev));
      }
    }

    // The latch is set whether or not an emitter was attached, so a completion reported without
    // one is not announced later.
    if (info.status == DownloadStatus::completed) {
      lock_or_panic(latched_)->insert(info.id);
      auto store = [&]() -> Result<int64_t> {
        VORN_TRY(auto st, db->prepare_cached(kStoreLatch));
        st.bind(1, info.id);
        return st.execute();
      };
      if (auto stored = store(); !stored) kLog.warn("⚠️ Failed to persist complete latch '{}': {}", info.id, stored.error());
    }
  }
  deliver_pending();
}

void DownloadRegistry::deliver_pending() {
  {
    auto outbox = lock_or_panic(outbox_);
    if (outbox->delivering) return;  // the deliverer takes these too
    outbox->delivering = true;
  }
  // An emitter that throws loses its event and hands the outbox on.
  struct HandOn {
    DownloadRegistry* self;
    bool done = false;
    // If the flag stayed set after a throw, each later call would return at the top and the outbox
    // would only grow. Events still waiting go out with the next report.
    ~HandOn() {
      if (!done) lock_or_panic(self->outbox_)->delivering = false;
    }
  } hand_on{this};
  while (true) {
    PendingEvent ev;
    {
      auto outbox = lock_or_panic(outbox_);
      if (outbox->events.empty()) {
        // Cleared under the same lock that found the outbox empty. A thread adding an event is
        // therefore either seen by this check or finds the flag down and delivers the event
        // itself, so none is stranded.
        outbox->delivering = false;
        // By the time the destructor runs, another thread may have become the deliverer; without
        // this mark its flag would be cleared and two threads could deliver at once.
        hand_on.done = true;
        return;
      }
      ev = std::move(outbox->events.front());
      outbox->events.pop_front();
    }
    // As a string_view the name is compared by its text, not by its pointer. Progress events are
    // sent without a log line.
    const std::string_view name = ev.name;
    if (name == kSessionStarted) {
      kLog.info("▶️ Download session started: {} ({})", ev.session_id, ev.session_name);
    } else if (name == kSessionCompleted) {
      kLog.info("✅ Download session completed: {} ({})", ev.session_id, ev.session_name);
    } else if (name == kSessionFailed) {
      kLog.warn("❌ Download session failed: {} ({})", ev.session_id, ev.session_name);
    }
    events::emit_json_event(*ev.emitter, name, ev.payload);
  }
}

void DownloadRegistry::register_session(std::string_view download_info_json) {
  auto info = plugins::read_download_info(download_info_json);
  if (!info) {
    kLog.warn("📥 Ignoring invalid DownloadInfo JSON on register_session");
    return;
  }
  kLog.debug("📥 Registering download session: {} (plugin: {})", info->id, info->plugin_id);
  upsert_session(std::move(*info));
}

// Takes the same path as register_session: an update for an unknown id creates the session, and
// registering a known id replaces its report.
void DownloadRegistry::update_session(std::string_view download_info_json) {
  auto info = plugins::read_download_info(download_info_json);
  if (!info) {
    kLog.warn("📥 Ignoring invalid DownloadInfo JSON on update_session");
    return;
  }
  upsert_session(std::move(*info));
}

// Removal sends no event, and events already queued for the session still go out. Dropping the
// latch lets a later session with the same id announce its completion.
void DownloadRegistry::remove_session(std::string_view session_id) {
  const std::string id(session_id);
  kLog.debug("🗑️  Removing download session: {}", id);
  // Held to the end, so no report can slip in between deleting the rows and clearing the memory.
  auto db = db_->lock();
  auto run = [&](const char* sql) -> Result<int64_t> {
    VORN_TRY(auto st, db->prepare_cached(sql));
    st.bind(1, id);
    return st.execute();
  };
  // Both deletes are tried and memory is cleared whatever they return. A session row that could
  // not be deleted comes back at the next open.
  if (auto r = run(kDeleteSession); !r) kLog.warn("⚠️ Failed to delete session '{}': {}", id, r.error());
  if (auto r = run(kDeleteLatch); !r) kLog.warn("⚠️ Failed to delete complete latch '{}': {}", id, r.error());
  lock_or_panic(sessions_)->erase(id);
  lock_or_panic(latched_)->erase(id);
}

// Goes through the text form, so a plugin reads 33.3 where list_downloads returns
// 33.29999923706055.
std::string DownloadRegistry::list_sessions_json_for_plugin(std::string_view plugin_id) {
  return sessions_array_text(list_sessions_by_plugin(plugin_id));
}

std::string DownloadRegistry::list_sessions_json() { return sessions_array_text(list_sessions()); }

plugin_api::TypedRef DownloadRegistry::as_any() noexcept { return plugin_api::TypedRef{kTypeName, this}; }

bool DownloadRegistry::is_latched(const std::string& id) const {
  return lock_or_panic(latched_)->contains(id);
}

}  // namespace vorn::downloads
