#pragma once
// The boot journal and safe mode (log target "Vorn::plugins::boot_journal").
//
// The journal lives in the plugin store and is saved after every change, so
// a start that dies inside a plugin leaves on disk how far it got. The next
// start reconciles it: an unfinished start quarantines the plugin it was busy
// with (when a single one can be named) and turns safe mode on, in which no
// plugin is loaded until the user clears it.
//
// The journal functions take the store by exclusive reference: they run
// inside the plugin-system start, before the store is shared. The two
// command bodies run after it and take the store's mutex themselves.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <vorn/base/result.hpp>
#include <vorn/json/json.hpp>

#include "plugin_host/boot_cli.hpp"
#include "plugin_store/plugin_store.hpp"
#include "plugin_store/store_document.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins::boot_journal {

/// Unix milliseconds now, "-", the process id.
using plugins::new_boot_id;

/// Journal step words (each "plugin:" + word). Only a step ending in
/// ":loaded" clears its plugin of suspicion.
inline constexpr std::string_view kStepInit = "plugin:init";
inline constexpr std::string_view kStepDlopen = "plugin:dlopen";
inline constexpr std::string_view kStepAbiMismatch = "plugin:abi_mismatch";
inline constexpr std::string_view kStepLoaded = "plugin:loaded";
inline constexpr std::string_view kStepPostInit = "plugin:post_init";
inline constexpr std::string_view kStepPostInitFailed = "plugin:post_init_failed";

/// Message stored with a boot-crash quarantine.
inline constexpr std::string_view kBootCrashMessage = "Previous boot did not complete loading this plugin";
/// Event announcing the safe-mode state to the interface.
inline constexpr std::string_view kSafeModeEvent = "plugin:safe_mode";

enum class SafeModeReason { normal, cli_forced, auto_quarantine, user_enabled, boot_crash };
inline constexpr json::EnumName<SafeModeReason> kSafeModeReasonNames[] = {
    {SafeModeReason::normal, "normal"},
    {SafeModeReason::cli_forced, "cli_forced"},
    {SafeModeReason::auto_quarantine, "auto_quarantine"},
    {SafeModeReason::user_enabled, "user_enabled"},
    {SafeModeReason::boot_crash, "boot_crash"}};
constexpr auto json_enum_names(SafeModeReason) { return json::names(kSafeModeReasonNames); }
[[nodiscard]] std::string_view reason_text(SafeModeReason reason);

/// Reply of get_safe_mode_state.
struct SafeModeState {
  bool active = false;
  SafeModeReason reason = SafeModeReason::normal;
  std::vector<std::string> quarantined_plugin_ids;
  bool operator==(const SafeModeState&) const = default;
  /// {"active", "reason", "quarantinedPluginIds"} in this order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

/// {"reason", "active"} in this order: the payload of "plugin:safe_mode".
[[nodiscard]] nlohmann::ordered_json safe_mode_payload(SafeModeReason reason, bool active);

/// The reason of this start: cli_forced with the command-line flag; else,
/// when the store keeps safe mode on, boot_crash or user_enabled; else normal.
[[nodiscard]] SafeModeReason start_reason(bool cli_safe_mode, const PluginStoreData& data);

/// Ids of the store's entries whose health is quarantined, in map order.
[[nodiscard]] std::vector<std::string> quarantined_ids(const PluginStore& store);

/// Appends {plugin_id, step, now} to the journal and saves (the entry stays
/// in memory when the save fails; the save's error is returned).
[[nodiscard]] Result<void, std::string> record_boot_step(PluginStore& store, std::string_view plugin_id,
                                                         std::string_view step);

/// Appends {plugin_id, step, now} for each id in order and does not save:
/// for steps written after the plugin code they name has run, which the
/// caller saves together.
void append_boot_steps(PluginStore& store, const std::vector<std::string>& plugin_ids, std::string_view step);

/// Promotes plugins waiting for a restart, starts a fresh journal and saves.
[[nodiscard]] Result<void, std::string> begin_boot_journal(PluginStore& store);

/// For a start stopped on purpose (the application quit while plugins
/// loaded, after the step under way ended): marks the journal complete and
/// saves, so the next start blames no plugin. Only a process that dies
/// leaves a journal in progress.
[[nodiscard]] Result<void, std::string> close_stopped_boot_journal(PluginStore& store);

/// Judges the previous start. With `cli_safe_mode` the previous journal is
/// only replaced in memory (nothing judged, nothing saved). A complete one
/// changes nothing, and so does a store that has no file yet (nothing was
/// left by a previous start). An unfinished one quarantines its newest plugin step's
/// plugin (unless that step ends in ":loaded"), turns on safe mode from a
/// boot crash and saves a fresh journal.
[[nodiscard]] Result<void, std::string> reconcile_boot_journal(PluginStore& store, bool cli_safe_mode);

// ----- command bodies -----

/// A command's answer: the JSON value (key order kept), or the refusal as a
/// JSON string. The same type as the dispatcher's Outcome.
using CommandReply = Result<nlohmann::ordered_json, nlohmann::ordered_json>;

/// "get_safe_mode_state" (bootCli, appHandle): the safe-mode state.
[[nodiscard]] CommandReply get_safe_mode_state(
    const std::shared_ptr<boot_cli::BootCliOptions>& boot_cli, shell::AppHandle& app);

/// "clear_safe_mode" (registryState, appHandle): clears both safe-mode flags,
/// saves, then (lock released) emits "plugin:safe_mode" {normal, false}.
/// Answers null. Quarantines stay.
[[nodiscard]] CommandReply clear_safe_mode(const SharedPluginStore& registry_state, shell::AppHandle& app);

}  // namespace vorn::plugins::boot_journal
