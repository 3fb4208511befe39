/*
 * Stores update records in the plugin store, picks the recovery hint for a new failure and sends a
 * record to the interface as an event. The outcome functions change the caller's record first and
 * then pass it to the one function that writes. Storing and emitting are independent, so a caller
 * that wants both must call both.
 */
#include "install/update/journal.hpp"

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vorn/json/codec.hpp>
#include <vorn/log/log.hpp>
#include <vorn/shell/core/app_handle.hpp>

namespace vorn::plugins::update {

namespace {

const vorn::log::Logger kJournalLog("Vorn::plugins::update::transaction");
std::atomic<JournalHook> g_journal_hook{nullptr};

// An absent value becomes JSON null, so its key stays in the payload; an enum goes out as its
// text.
template <class E>
nlohmann::ordered_json text_or_null(const std::optional<E>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_enum_v<E>) {
    return std::string(json::enum_text(*value));
  } else {
    return *value;
  }
}

}  // namespace

void set_journal_hook(JournalHook hook) { g_journal_hook.store(hook); }

Result<void, std::string> persist_update_record(PluginStoreMutex& store, const UpdateRecord& record) {
  auto guard = store.lock();
  if (!guard) {
    kJournalLog.error("failed to lock plugin store while persisting update journal plugin_id={} tx_id={}",
                      record.plugin_id, record.tx_id);
    return fail(fmt::format("failed to lock plugin store while persisting update journal: {}", guard.error().detail()));
  }
  Result<void, std::string> saved;
  // The hook runs with the store locked, and a refusal leaves `saved` failed, so the upsert below
  // is skipped.
  if (auto hook = g_journal_hook.load(); hook) {
    if (auto refused = hook(record)) saved = fail(std::move(*refused));
  }
  if (saved) saved = (*guard)->upsert_update_record(record);
  if (!saved) {
    kJournalLog.error("failed to persist update journal plugin_id={} tx_id={} error={}", record.plugin_id,
                      record.tx_id, saved.error());
    return fail(std::move(saved).error());
  }
  return {};
}

void record_update_outcome(PluginStoreMutex& store, UpdateRecord& record, UpdateOutcome outcome,
                           std::optional<UpdateRecovery> recovery, std::optional<std::string> error) {
  // All three fields are overwritten, so an empty recovery or error clears the earlier one, and
  // the record keeps the new values even when the write fails.
  record.outcome = outcome;
  record.recovery = recovery;
  record.error = std::move(error);
  (void)persist_update_record(store, record);
}

void record_staged_for_restart(PluginStoreMutex& store, UpdateRecord& record, std::string error) {
  record_update_outcome(store, record, UpdateOutcome::staged_for_restart, UpdateRecovery::restart, std::move(error));
}

// Only reads the journal: the hint climbs when the caller stores it in a record that then becomes
// the newest finished one.
UpdateRecovery suggest_update_recovery(PluginStoreMutex& store, std::string_view plugin_id) {
  std::optional<UpdateRecord> last;
  {
    auto guard = store.lock();
    if (!guard) return UpdateRecovery::retry;
    last = (*guard)->latest_finished_update(plugin_id);
  }
  // A newest finished record without a recovery starts the climb over at retry, whatever older
  // records held.
  if (!last || !last->recovery) return UpdateRecovery::retry;
  switch (*last->recovery) {
    case UpdateRecovery::retry:
      return UpdateRecovery::restart;
    case UpdateRecovery::restart:
      return last->restart_attempted ? UpdateRecovery::reinstall : UpdateRecovery::restart;
    case UpdateRecovery::reinstall:
      break;
  }
  return UpdateRecovery::reinstall;
}

void emit_update_progress(shell::AppHandle& app, const UpdateRecord& record, std::string_view label) {
  nlohmann::ordered_json payload;
  payload["txId"] = record.tx_id;
  payload["pluginId"] = record.plugin_id;
  payload["phase"] = std::string(json::enum_text(record.phase));
  payload["outcome"] = text_or_null(record.outcome);
  payload["recovery"] = text_or_null(record.recovery);
  payload["fromVersion"] = text_or_null(record.from_version);
  payload["toVersion"] = record.to_version;
  payload["event"] = std::string(label);
  payload["error"] = text_or_null(record.error);
  (void)app.emit("plugin:update_progress", payload);
}

}  // namespace vorn::plugins::update
