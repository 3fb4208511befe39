#pragma once
// The update journal's writes and the progress event (module
// `plugins::update::transaction`, log target
// "Vorn::plugins::update::transaction"). Each write locks the plugin store
// for one upsert of the transaction's record (replaced by txId, newest 32
// kept, saved) and releases it before returning.

#include <optional>
#include <string>
#include <string_view>

#include <vorn/base/result.hpp>

#include "plugin_store/plugin_store.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins::update {

/// Runs before each journal write with the record about to be written; a
/// returned text fails that write as a failed save would. Process-wide; for
/// tests only (crash points and refused rows).
using JournalHook = std::optional<std::string> (*)(const UpdateRecord&);
void set_journal_hook(JournalHook hook);

/// Upserts a copy of `record`: "failed to lock plugin store while persisting
/// update journal: <e>" or the store's error, both logged.
[[nodiscard]] Result<void, std::string> persist_update_record(PluginStoreMutex& store, const UpdateRecord& record);
/// Sets the outcome, recovery and error, then persists (its failure is only
/// logged).
void record_update_outcome(PluginStoreMutex& store, UpdateRecord& record, UpdateOutcome outcome,
                           std::optional<UpdateRecovery> recovery, std::optional<std::string> error);
/// staged_for_restart / restart with `error`, persisted (failure logged).
void record_staged_for_restart(PluginStoreMutex& store, UpdateRecord& record, std::string error);
/// The hint for a new failure, escalating with the plugin's newest finished
/// record: none → retry, retry → restart, restart → reinstall once a restart
/// was attempted, reinstall → reinstall. A broken lock answers retry.
[[nodiscard]] UpdateRecovery suggest_update_recovery(PluginStoreMutex& store, std::string_view plugin_id);
/// "plugin:update_progress" with txId, pluginId, phase, outcome, recovery,
/// fromVersion, toVersion, event and error, in that order; a failed
/// emission is dropped.
void emit_update_progress(shell::AppHandle& app, const UpdateRecord& record, std::string_view label);

}  // namespace vorn::plugins::update
