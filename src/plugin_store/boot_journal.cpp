/*
 * Keeps a step-by-step record of plugin loading in the store and uses what the previous start left
 * there to decide on quarantine and safe mode. Reconciling has to come before a fresh journal is
 * begun, because beginning one replaces the evidence it judges. Steps are then added as plugins
 * load, and a deliberate stop marks the journal complete. The two command bodies work on the
 * shared store instead, reading or clearing the flags that reconciling set.
 */
#include "plugin_store/boot_journal.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include <vorn/log/log.hpp>
#include <vorn/runtime/poison_mutex.hpp>
#include <vorn/shell/core/app_handle.hpp>

namespace vorn::plugins::boot_journal {

namespace {

const vorn::log::Logger kBootJournalLog("Vorn::plugins::boot_journal");

std::string lock_failed_text() { return fmt::format("Failed to lock registry: {}", rt::PoisonError::detail()); }

// A text shorter than the prefix is compared whole and simply does not match, because substr
// clamps the length.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first: the unsigned subtraction would wrap for a text shorter than the
  // suffix, and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

/// The plugin of the newest "plugin:" step, unless that step says it loaded.
std::optional<std::string> boot_suspect(const BootJournal& journal) {
  // Walks from the newest entry back, and the first "plugin:" step decides alone. With a at
  // "plugin:loaded" followed by b at "plugin:init", b is the suspect; in the reverse order nobody
  // is.
  for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
    if (!starts_with(it->step, "plugin:")) continue;
    // The colon matters: "plugin:post_init" and "plugin:post_init_failed" do not match, so a
    // plugin that loaded earlier is still named if its newest step is one of these.
    if (ends_with(it->step, ":loaded")) return std::nullopt;
    return it->plugin_id;
  }
  return std::nullopt;
}

}  // namespace

std::string_view reason_text(SafeModeReason reason) { return json::enum_text(reason); }

nlohmann::ordered_json SafeModeState::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["active"] = active;
  out["reason"] = std::string(reason_text(reason));
  out["quarantinedPluginIds"] = quarantined_plugin_ids;
  return out;
}

nlohmann::ordered_json safe_mode_payload(SafeModeReason reason, bool active) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["reason"] = std::string(reason_text(reason));
  out["active"] = active;
  return out;
}

// The command-line flag wins over whatever the store holds, and the boot-crash flag counts only
// while safe mode is active.
SafeModeReason start_reason(bool cli_safe_mode, const PluginStoreData& data) {
  if (cli_safe_mode) return SafeModeReason::cli_forced;
  if (data.safe_mode_active) {
    return data.safe_mode_from_boot_crash ? SafeModeReason::boot_crash : SafeModeReason::user_enabled;
  }
  return SafeModeReason::normal;
}

std::vector<std::string> quarantined_ids(const PluginStore& store) {
  std::vector<std::string> ids;
  for (const auto& [id, p] : store.data.plugins) {
    if (p.health.status == PluginHealthStatus::quarantined) ids.push_back(id);
  }
  return ids;
}

// The save per step is what lets a later start see how far this one got, so a step must be
// recorded before the plugin code it names runs.
Result<void, std::string> record_boot_step(PluginStore& store, std::string_view plugin_id, std::string_view step) {
  store.data.boot_journal.entries.push_back(
      PluginJournalEntry{std::string(plugin_id), std::string(step), UtcTime::now()});
  return store.save(SaveFlush::journal);
}

void append_boot_steps(PluginStore& store, const std::vector<std::string>& plugin_ids, std::string_view step) {
  // One time is taken for the whole batch, so all its entries carry the same stamp.
  const UtcTime at = UtcTime::now();
  for (const auto& id : plugin_ids) store.data.boot_journal.entries.push_back(PluginJournalEntry{id, std::string(step), at});
}

Result<void, std::string> begin_boot_journal(PluginStore& store) {
  // A failed promotion returns here, leaving the old journal in place and nothing saved by this
  // function.
  VORN_TRY_VOID(store.promote_pending_restart());
  store.data.boot_journal.begin();
  return store.save();
}

Result<void, std::string> close_stopped_boot_journal(PluginStore& store) {
  // This status is the one reconcile_boot_journal tests to leave a previous start unjudged.
  store.data.boot_journal.status = BootStatus::complete;
  store.data.boot_journal.host_phase = HostPhase::complete;
  return store.save();
}

Result<void, std::string> reconcile_boot_journal(PluginStore& store, bool cli_safe_mode) {
  BootJournal& journal = store.data.boot_journal;
  if (cli_safe_mode) {
    // Safe mode by hand: the previous start is not judged.
    journal.begin();
    return {};
  }
  if (journal.status == BootStatus::complete) return {};
  // No store file yet: the journal in memory is the new store's own, not one
  // a previous start left behind. Judging it would put every first start
  // into safe mode.
  std::error_code ec;
  if (!std::filesystem::exists(store.registry_path(), ec)) return {};

  if (auto suspect = boot_suspect(journal)) {
    kBootJournalLog.warn("⚠️ Previous boot incomplete at plugin '{}' — quarantining", *suspect);
    // If the quarantine fails, the function returns before safe mode is set or the old journal is
    // replaced.
    VORN_TRY_VOID(store.quarantine(*suspect, QuarantineReason::boot_crash, kBootCrashMessage));
    journal.boot_id = new_boot_id();
  } else {
    kBootJournalLog.warn("⚠️ Previous boot incomplete (host_phase={}, no single suspect) — entering safe mode",
              variant_name(journal.host_phase));
  }
  // Both branches arrive here, so safe mode is turned on even when no single plugin could be
  // named.
  store.data.safe_mode_active = true;
  store.data.safe_mode_from_boot_crash = true;
  // Saves the flags while the unfinished journal is still in place; only once that succeeds is the
  // journal replaced and saved again.
  VORN_TRY_VOID(store.save());
  journal.begin();
  return store.save();
}

CommandReply get_safe_mode_state(const std::shared_ptr<boot_cli::BootCliOptions>& boot_cli, shell::AppHandle& app) {
  SafeModeState state;
  // Answers before the store is looked at, so under the command-line flag the list of quarantined
  // ids is empty whatever the store holds.
  if (boot_cli && boot_cli->safe_mode) {
    state.active = true;
    state.reason = SafeModeReason::cli_forced;
    return state.to_json();
  }
  auto shared = app.try_state<PluginStoreMutex>();
  if (!shared) return state.to_json();
  auto guard = shared->lock();
  if (!guard) return std::unexpected(nlohmann::ordered_json(lock_failed_text()));
  const PluginStore& store = **guard;
  state.quarantined_plugin_ids = quarantined_ids(store);
  if (store.data.safe_mode_active) {
    state.active = true;
    state.reason = store.data.safe_mode_from_boot_crash ? SafeModeReason::boot_crash : SafeModeReason::user_enabled;
  } else {
    // With the stored flag off, the state is derived from the list: one quarantined plugin gives
    // active with auto_quarantine, an empty list gives inactive with normal.
    state.active = !state.quarantined_plugin_ids.empty();
    state.reason = state.active ? SafeModeReason::auto_quarantine : SafeModeReason::normal;
  }
  return state.to_json();
}

CommandReply clear_safe_mode(const SharedPluginStore& registry_state, shell::AppHandle& app) {
  {
    auto guard = registry_state->lock();
    if (!guard) return std::unexpected(nlohmann::ordered_json(lock_failed_text()));
    PluginStore& store = **guard;
    store.data.safe_mode_active = false;
    store.data.safe_mode_from_boot_crash = false;
    if (auto saved = store.save(); !saved) return std::unexpected(nlohmann::ordered_json(saved.error()));
  }
  (void)app.emit(kSafeModeEvent, safe_mode_payload(SafeModeReason::normal, false));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace vorn::plugins::boot_journal
