#include "downloads/download_registry.hpp"

#include "vorn/log/log.hpp"

namespace vorn::downloads {

namespace {
vorn::log::Logger kLog("Vorn::downloads::registry");

using plugins::DownloadInfo;

}  // namespace

Result<std::shared_ptr<DownloadRegistry>> DownloadRegistry::open(DownloadsDbHandle db) {
  {
    auto guard = db->lock();
    if (auto r = guard->execute_batch(kRegistrySchema); !r)
      return fail("Failed to create download_sessions table: " + r.error());
  }
  auto reg = std::make_shared<DownloadRegistry>(db);
  std::set<std::string> completed;
  {
    auto guard = db->lock();
    auto st = guard->prepare_cached("SELECT id, info_json FROM download_sessions");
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
        if (!info) {
          kLog.warn("⚠️ Skipping corrupt session row '{}': {}", *id, info.error().text());
          continue;
        }
        if (info->status == plugins::DownloadStatus::completed) completed.insert(*id);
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

bool DownloadRegistry::is_latched(const std::string& id) const {
  return lock_or_panic(latched_)->contains(id);
}

}  // namespace vorn::downloads
