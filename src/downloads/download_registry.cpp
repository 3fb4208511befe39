#include "downloads/download_registry.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "vorn/log/log.hpp"

namespace vorn::downloads {

namespace {
vorn::log::Logger kLog("Vorn::downloads::registry");

using Json = nlohmann::ordered_json;

Result<void> expect(const Json& info, const char* key, bool (*ok)(const Json&), std::string_view expected) {
  auto it = info.find(key);
  if (it == info.end()) return fail(fmt::format("missing field `{}`", key));
  if (!ok(*it)) return fail(fmt::format("invalid type: {}, expected {} for field `{}`", it->dump(), expected, key));
  return {};
}

Result<void> expect_optional(const Json& info, const char* key, bool (*ok)(const Json&), std::string_view expected) {
  auto it = info.find(key);
  if (it == info.end() || it->is_null()) return {};
  return expect(info, key, ok, expected);
}

bool is_text(const Json& v) { return v.is_string(); }
bool is_u64(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }
bool is_i64(const Json& v) {
  return v.is_number_integer() ||
         (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}
bool is_number(const Json& v) { return v.is_number(); }

constexpr std::array<std::string_view, 6> kStatuses{"queued", "verifying", "downloading",
                                                    "paused", "completed", "failed"};
constexpr std::array<std::string_view, 6> kCapitalised{"Queued", "Verifying", "Downloading",
                                                       "Paused", "Completed", "Failed"};

}  // namespace

Result<std::string> read_download_status(const Json& info) {
  if (!info.is_object()) return fail(fmt::format("invalid type: {}, expected struct DownloadInfo", info.dump()));
  VORN_TRY_VOID(expect(info, "id", is_text, "a string"));
  VORN_TRY_VOID(expect(info, "pluginId", is_text, "a string"));
  VORN_TRY_VOID(expect(info, "name", is_text, "a string"));
  VORN_TRY_VOID(expect(info, "status", is_text, "a string"));
  VORN_TRY_VOID(expect(info, "progressPercent", is_number, "f32"));
  VORN_TRY_VOID(expect(info, "downloadedBytes", is_u64, "u64"));
  VORN_TRY_VOID(expect_optional(info, "totalBytes", is_u64, "u64"));
  VORN_TRY_VOID(expect(info, "downloadSpeed", is_u64, "u64"));
  VORN_TRY_VOID(expect_optional(info, "averageDownloadSpeed", is_u64, "u64"));
  VORN_TRY_VOID(expect(info, "uploadSpeed", is_u64, "u64"));
  VORN_TRY_VOID(expect_optional(info, "etaSeconds", is_u64, "u64"));
  VORN_TRY_VOID(expect(info, "createdAt", is_i64, "i64"));
  auto status = info["status"].get<std::string>();
  for (size_t i = 0; i < kStatuses.size(); ++i)
    if (status == kStatuses[i] || status == kCapitalised[i]) return std::string(kStatuses[i]);
  return fail(fmt::format("unknown variant `{}`, expected one of `queued`, `verifying`, `downloading`, "
                          "`paused`, `completed`, `failed`",
                          status));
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
        Json info = Json::parse(*text, nullptr, false);
        Result<std::string> status = info.is_discarded() ? Result<std::string>(fail("invalid JSON text"))
                                                         : read_download_status(info);
        if (!status) {
          kLog.warn("⚠️ Skipping corrupt session row '{}': {}", *id, status.error());
          continue;
        }
        if (*status == "completed") completed.insert(*id);
        lock_or_panic(reg->sessions_)->insert_or_assign(*id, std::move(info));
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

std::optional<Json> DownloadRegistry::get_session(const std::string& id) const {
  auto sessions = lock_or_panic(sessions_);
  auto it = sessions->find(id);
  if (it == sessions->end()) return std::nullopt;
  return it->second;
}

std::vector<Json> DownloadRegistry::list_sessions() const {
  auto sessions = lock_or_panic(sessions_);
  std::vector<Json> out;
  for (const auto& [id, info] : *sessions) out.push_back(info);
  return out;
}

bool DownloadRegistry::is_latched(const std::string& id) const {
  return lock_or_panic(latched_)->contains(id);
}

}  // namespace vorn::downloads
