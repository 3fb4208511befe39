/*
 * Defines the values that make up the plugin store document and how they map to JSON. An
 * enumeration pairs its values with texts in a table, and a record lists its fields in
 * json_record(); the generic JSON code works from these descriptions, so a new member reaches the
 * file only once it is listed too. ExtensionHealth instead has a hand-written codec, declared at
 * the end. PluginStoreData is the root that holds the plugins and both journals, while
 * InstalledPluginInfo describes an answer to the interface and is no part of the file.
 * StoreDocumentWriter relies on the equality operators here to decide which entries it must render
 * again.
 */
#pragma once
// The plugin store document: the content of "registry.json".
//
// Records are read with the strict rules of vorn/json (any key order,
// unknown keys skipped, a repeated key inside a record refused, a repeated
// plugin id under "plugins" replacing the earlier entry) and written in the
// key order declared here. Update-journal records use camelCase keys, all
// others snake_case. Times are UTC instants written as RFC 3339 with "Z";
// `install_date` is kept as text (written with "+00:00", read unchecked).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/json/json.hpp>

namespace vorn::plugins {

using json::Emit;
using json::Presence;
using json::UtcTime;

// ---------------------------------------------------------------- enumerations

enum class PluginActivation { active, pending_restart };
// These texts are what saved documents hold, so changing one cuts off the files that already
// contain it; the same goes for the other stored enumerations below.
inline constexpr json::EnumName<PluginActivation> kPluginActivationNames[] = {
    {PluginActivation::active, "active"}, {PluginActivation::pending_restart, "pending_restart"}};
// The overload is chosen by the argument's type and the value is ignored. It must stay in the
// enumeration's namespace, where generic JSON code finds it by argument-dependent lookup.
constexpr auto json_enum_names(PluginActivation) { return json::names(kPluginActivationNames); }

// Where an entry came from. Both PluginRegistration and ManagedPlugin start out as manual, so an
// installer with another origin has to set it.
enum class PluginSource { marketplace, manual, dev, bundled };
inline constexpr json::EnumName<PluginSource> kPluginSourceNames[] = {{PluginSource::marketplace, "marketplace"},
                                                                      {PluginSource::manual, "manual"},
                                                                      {PluginSource::dev, "dev"},
                                                                      {PluginSource::bundled, "bundled"}};
constexpr auto json_enum_names(PluginSource) { return json::names(kPluginSourceNames); }

// Kept apart from the enabled flag and the activation: a plugin can be enabled and quarantined at
// once, and PluginStore::list() looks at all three.
enum class PluginHealthStatus { healthy, load_failed, quarantined };
inline constexpr json::EnumName<PluginHealthStatus> kPluginHealthStatusNames[] = {
    {PluginHealthStatus::healthy, "healthy"},
    {PluginHealthStatus::load_failed, "load_failed"},
    {PluginHealthStatus::quarantined, "quarantined"}};
constexpr auto json_enum_names(PluginHealthStatus) { return json::names(kPluginHealthStatusNames); }

// Explains a quarantined status. The text "load_failed" is also a PluginHealthStatus, so only the
// key it stands under tells the two apart.
enum class QuarantineReason { boot_crash, runtime_panic, timeout, load_failed };
inline constexpr json::EnumName<QuarantineReason> kQuarantineReasonNames[] = {
    {QuarantineReason::boot_crash, "boot_crash"},
    {QuarantineReason::runtime_panic, "runtime_panic"},
    {QuarantineReason::timeout, "timeout"},
    {QuarantineReason::load_failed, "load_failed"}};
constexpr auto json_enum_names(QuarantineReason) { return json::names(kQuarantineReasonNames); }

// Whether the boot finished, held beside the phase it had reached; begin() puts it back to
// in_progress.
enum class BootStatus { in_progress, complete };
inline constexpr json::EnumName<BootStatus> kBootStatusNames[] = {{BootStatus::in_progress, "in_progress"},
                                                                  {BootStatus::complete, "complete"}};
constexpr auto json_enum_names(BootStatus) { return json::names(kBootStatusNames); }

// The values follow the course of a start, from host_setup, where begin() sets the journal, to
// complete.
enum class HostPhase { host_setup, loading_plugins, post_init, webview_ready, complete };
inline constexpr json::EnumName<HostPhase> kHostPhaseNames[] = {{HostPhase::host_setup, "host_setup"},
                                                                {HostPhase::loading_plugins, "loading_plugins"},
                                                                {HostPhase::post_init, "post_init"},
                                                                {HostPhase::webview_ready, "webview_ready"},
                                                                {HostPhase::complete, "complete"}};
constexpr auto json_enum_names(HostPhase) { return json::names(kHostPhaseNames); }
/// "HostSetup", "LoadingPlugins", "PostInit", "WebviewReady", "Complete" (log texts).
[[nodiscard]] std::string_view variant_name(HostPhase p);

// How far an update has come. How it ended is a separate value, UpdateOutcome, so a record can
// hold both the last phase reached and a failure.
enum class UpdatePhase { started, quiesced, promoted, activated, surfaced, committed };
inline constexpr json::EnumName<UpdatePhase> kUpdatePhaseNames[] = {
    {UpdatePhase::started, "started"},     {UpdatePhase::quiesced, "quiesced"},
    {UpdatePhase::promoted, "promoted"},   {UpdatePhase::activated, "activated"},
    {UpdatePhase::surfaced, "surfaced"},   {UpdatePhase::committed, "committed"}};
constexpr auto json_enum_names(UpdatePhase) { return json::names(kUpdatePhaseNames); }
/// "Started", "Quiesced", ... (message texts).
[[nodiscard]] std::string_view variant_name(UpdatePhase p);

// There is no value for an update without a result; UpdateRecord leaves its optional outcome empty
// instead.
enum class UpdateOutcome { applied, reverted, staged_for_restart, failed };
inline constexpr json::EnumName<UpdateOutcome> kUpdateOutcomeNames[] = {
    {UpdateOutcome::applied, "applied"},
    {UpdateOutcome::reverted, "reverted"},
    {UpdateOutcome::staged_for_restart, "staged_for_restart"},
    {UpdateOutcome::failed, "failed"}};
constexpr auto json_enum_names(UpdateOutcome) { return json::names(kUpdateOutcomeNames); }

// Optional in the record: an update with nothing to recommend carries no such key.
enum class UpdateRecovery { retry, restart, reinstall };
inline constexpr json::EnumName<UpdateRecovery> kUpdateRecoveryNames[] = {
    {UpdateRecovery::retry, "retry"}, {UpdateRecovery::restart, "restart"}, {UpdateRecovery::reinstall, "reinstall"}};
constexpr auto json_enum_names(UpdateRecovery) { return json::names(kUpdateRecoveryNames); }

/// Interface only; never stored.
enum class PluginReadiness { disabled, quarantined, failed, pending_restart, ready };
// The names are needed although the store file never holds them, because InstalledPluginInfo
// writes its readiness as JSON.
inline constexpr json::EnumName<PluginReadiness> kPluginReadinessNames[] = {
    {PluginReadiness::disabled, "disabled"},
    {PluginReadiness::quarantined, "quarantined"},
    {PluginReadiness::failed, "failed"},
    {PluginReadiness::pending_restart, "pending_restart"},
    {PluginReadiness::ready, "ready"}};
constexpr auto json_enum_names(PluginReadiness) { return json::names(kPluginReadinessNames); }

/// The JSON string value of an enumeration on its own ("\"staged_for_restart\"").
template <json::NamedEnum E>
[[nodiscard]] std::string enum_json_string(E e) {
  // Wrapping the text in a JSON value first lets dump() add the quotes and any escaping.
  return json::Json(std::string(json::enum_text(e))).dump();
}

// ---------------------------------------------------------------- records

/// State of a plugin's interface extension: an object tagged by "state"
/// ("not_bundled", "loaded", or "failed" with a "message").
struct ExtensionHealth {
  enum class State { not_bundled, loaded, failed };
  // Also what a health record without an "extension" key reads as, since that field is defaulted.
  State state = State::not_bundled;
  std::string message;  // only for State::failed

  [[nodiscard]] static ExtensionHealth not_bundled() { return {}; }
  // The braces fill the members in declaration order, state and then message, so this and failed()
  // depend on that order.
  [[nodiscard]] static ExtensionHealth loaded() { return {State::loaded, {}}; }
  [[nodiscard]] static ExtensionHealth failed(std::string message) { return {State::failed, std::move(message)}; }
  // Compares the message in every state: a loaded value with a leftover message differs from
  // loaded(), although both are written as the same JSON.
  bool operator==(const ExtensionHealth&) const = default;
};
inline constexpr json::EnumName<ExtensionHealth::State> kExtensionStateNames[] = {
    {ExtensionHealth::State::not_bundled, "not_bundled"},
    {ExtensionHealth::State::loaded, "loaded"},
    {ExtensionHealth::State::failed, "failed"}};
constexpr auto json_enum_names(ExtensionHealth::State) { return json::names(kExtensionStateNames); }

// One step noted for one plugin during a boot. All three keys are required, so an entry lacking
// its time makes the document unreadable.
struct PluginJournalEntry {
  std::string plugin_id;
  std::string step;
  UtcTime at;
  // Decides whether StoreDocumentWriter reuses the entry's text; a member left out of the
  // comparison could change without reaching the file.
  bool operator==(const PluginJournalEntry&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = PluginJournalEntry;
    return json::record<S>("PluginJournalEntry", field("plugin_id", &S::plugin_id), field("step", &S::step),
                           field("at", &S::at));
  }
};

// The record of one boot, reused in place by begin() for the next one. Unlike new_boot_id(), the
// default member values give an empty boot id, so a journal built by hand is not yet a started
// one.
struct BootJournal {
  std::string boot_id;
  BootStatus status = BootStatus::in_progress;
  HostPhase host_phase = HostPhase::host_setup;
  // StoreDocumentWriter caches these by position. Appending renders just the new entry, while
  // erasing the first of three shifts the other two, which then differ from their slots and are
  // both rendered again.
  std::vector<PluginJournalEntry> entries;
  bool operator==(const BootJournal&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = BootJournal;
    // StoreDocumentWriter::write copies the journal's fields one by one, so a field added here
    // must be added there or saves write its default. It also searches the text for an empty
    // "entries" list to fill in, so that key must be written even when the list is empty.
    return json::record<S>("BootJournal", field("boot_id", &S::boot_id), field("status", &S::status),
                           field("host_phase", &S::host_phase),
                           field("entries", &S::entries, Presence::defaulted));
  }
  /// A fresh journal in place: new boot id, in progress, host setup, no
  /// entries. Does not save (the caller does).
  void begin();
};

// Present as a whole or not at all: ManagedPlugin holds it as an optional, but once the object is
// there both keys are required.
struct MarketplaceRef {
  std::string version_id;
  std::string slug;
  bool operator==(const MarketplaceRef&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = MarketplaceRef;
    return json::record<S>("MarketplaceRef", field("version_id", &S::version_id), field("slug", &S::slug));
  }
};

struct PluginPaths {
  // The one path an entry must have; the other two are optional.
  std::filesystem::path active;
  std::optional<std::filesystem::path> previous;
  std::optional<std::filesystem::path> staging;
  bool operator==(const PluginPaths&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = PluginPaths;
    // An empty previous or staging path leaves no key at all, so a plugin with just an active
    // directory is written with "active" alone.
    return json::record<S>("PluginPaths", field("active", &S::active),
                           field("previous", &S::previous, Presence::defaulted, Emit::skip_if_absent),
                           field("staging", &S::staging, Presence::defaulted, Emit::skip_if_absent));
  }
};

// The health part of a plugin's entry. The fields are independent: nothing here ties a quarantined
// status to a reason or a time, so code that changes the status must update those as well.
struct PluginHealth {
  PluginHealthStatus status = PluginHealthStatus::healthy;
  ExtensionHealth extension;
  // Unsigned, so counting below zero would wrap round to 4294967295.
  std::uint32_t failure_count = 0;
  std::optional<QuarantineReason> quarantine_reason;
  std::optional<std::string> last_error;
  std::optional<UtcTime> last_success_at;
  std::optional<UtcTime> quarantined_at;
  bool operator==(const PluginHealth&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = PluginHealth;
    // Only "status" is required: {"status":"healthy"} reads as no failures and no bundled
    // extension. The count is also accepted under "consecutive_boot_failures" but written as
    // "failure_count". The last error and both times lack skip_if_absent, so their keys stay in
    // the file without a value, whereas an absent quarantine reason drops its key.
    return json::record<S>(
        "PluginHealth", field("status", &S::status), field("extension", &S::extension, Presence::defaulted),
        field("failure_count", &S::failure_count, Presence::defaulted).alias("consecutive_boot_failures"),
        field("quarantine_reason", &S::quarantine_reason, Presence::defaulted, Emit::skip_if_absent),
        field("last_error", &S::last_error, Presence::defaulted),
        field("last_success_at", &S::last_success_at, Presence::defaulted),
        field("quarantined_at", &S::quarantined_at, Presence::defaulted));
  }
};

// Everything the store keeps about one plugin. StoreDocumentWriter caches the text per entry, so
// changing one plugin renders that entry again and leaves the others' text in use.
struct ManagedPlugin {
  // Held a second time as the entry's key in PluginStoreData::plugins. The two are separate
  // strings, so code that adds or renames an entry must keep them equal.
  std::string id;
  std::string name;
  std::string version;
  std::string platform;
  std::string arch;
  // The default serves entries built in code; in the file the key is required.
  bool enabled = true;
  PluginActivation activation = PluginActivation::active;
  PluginSource source = PluginSource::manual;
  // Kept as text so that a date in an unexpected form neither stops the load nor changes at the
  // next save. New values come from install_date_text().
  std::string install_date;
  PluginPaths paths;
  PluginHealth health;
  std::optional<MarketplaceRef> marketplace;
  std::vector<std::string> dependencies;
  std::vector<std::string> granted_permissions;
  // Empty when the version is not known; PluginStore::backfill_api_versions() fills it from the
  // plugin's manifest.
  std::optional<std::uint32_t> plugin_api_version;
  bool operator==(const ManagedPlugin&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = ManagedPlugin;
    // The keys up to "health" must be present, and the four after it may be missing. Both lists
    // are written even when empty, while an absent marketplace or API version leaves no key.
    return json::record<S>(
        "ManagedPlugin", field("id", &S::id), field("name", &S::name), field("version", &S::version),
        field("platform", &S::platform), field("arch", &S::arch), field("enabled", &S::enabled),
        field("activation", &S::activation), field("source", &S::source), field("install_date", &S::install_date),
        field("paths", &S::paths), field("health", &S::health),
        field("marketplace", &S::marketplace, Presence::defaulted, Emit::skip_if_absent),
        field("dependencies", &S::dependencies, Presence::defaulted),
        field("granted_permissions", &S::granted_permissions, Presence::defaulted),
        field("plugin_api_version", &S::plugin_api_version, Presence::defaulted, Emit::skip_if_absent));
  }
};

// One update of one plugin, told apart from other updates of the same plugin by tx_id. Its times
// are parsed instants, so a malformed one is refused, unlike the install date of a plugin.
struct UpdateRecord {
  std::string tx_id;
  std::string plugin_id;
  // Empty when there is no earlier version to name; to_version is required.
  std::optional<std::string> from_version;
  std::string to_version;
  UpdatePhase phase = UpdatePhase::started;
  std::optional<UpdateOutcome> outcome;
  std::optional<UpdateRecovery> recovery;
  // A plain flag rather than an optional: a missing key reads as false, and false is written out.
  bool restart_attempted = false;
  std::optional<std::string> error;
  UtcTime started_at;
  UtcTime updated_at;
  bool operator==(const UpdateRecord&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = UpdateRecord;
    // The first text of each field is the key in the file, so tx_id is stored as "txId". The
    // smallest readable record holds txId, pluginId, toVersion, phase, startedAt and updatedAt.
    return json::record<S>(
        "UpdateRecord", field("txId", &S::tx_id).named("tx_id"), field("pluginId", &S::plugin_id).named("plugin_id"),
        field("fromVersion", &S::from_version, Presence::defaulted, Emit::skip_if_absent).named("from_version"),
        field("toVersion", &S::to_version).named("to_version"), field("phase", &S::phase),
        field("outcome", &S::outcome, Presence::defaulted, Emit::skip_if_absent),
        field("recovery", &S::recovery, Presence::defaulted, Emit::skip_if_absent),
        field("restartAttempted", &S::restart_attempted, Presence::defaulted).named("restart_attempted"),
        field("error", &S::error, Presence::defaulted, Emit::skip_if_absent),
        field("startedAt", &S::started_at).named("started_at"),
        field("updatedAt", &S::updated_at).named("updated_at"));
  }
};

/// The whole document.
struct PluginStoreData {
  // Required in the file, unlike the flag below, which reads as false when its key is missing.
  bool safe_mode_active = false;
  bool safe_mode_from_boot_crash = false;
  BootJournal boot_journal;
  // Keyed by plugin id and sorted by its bytes, so the file's order does not depend on the order
  // of installation: "B" comes before "a", and "a" before "b".
  std::map<std::string, ManagedPlugin> plugins;
  // Kept in the order of the list, and rendered anew at every save, without the per-entry cache
  // that plugins and boot steps have.
  std::vector<UpdateRecord> update_journal;
  bool operator==(const PluginStoreData&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = PluginStoreData;
    // A field added here must also be copied in StoreDocumentWriter::write, which starts from an
    // empty document and would otherwise save the default. The "plugins" key must be written even
    // when the map is empty, because the writer finds its place by the text of the empty object;
    // without it the write fails.
    return json::record<S>("PluginStoreData", field("safe_mode_active", &S::safe_mode_active),
                           field("safe_mode_from_boot_crash", &S::safe_mode_from_boot_crash, Presence::defaulted),
                           field("boot_journal", &S::boot_journal), field("plugins", &S::plugins),
                           field("update_journal", &S::update_journal, Presence::defaulted));
  }

  /// Both flags false, a fresh boot journal, no plugins, no updates.
  [[nodiscard]] static PluginStoreData empty();
};

/// One element of "list_installed_plugins" (written only, camelCase).
struct InstalledPluginInfo {
  std::string id;
  std::string name;
  std::string version;
  bool enabled = false;
  std::string install_date;
  // A single path, where the stored entry has a whole PluginPaths.
  std::filesystem::path plugin_path;
  std::string platform;
  std::string arch;
  PluginHealthStatus health_status = PluginHealthStatus::healthy;
  PluginActivation activation = PluginActivation::active;
  // Whoever fills the element has to set this; the default says ready whatever the health,
  // activation and enabled members hold.
  PluginReadiness readiness = PluginReadiness::ready;
  std::optional<std::uint32_t> plugin_api_version;
  // Separate from version, so the interface can show a recorded version that differs from the one
  // loaded.
  std::optional<std::string> loaded_version;
  PluginSource source = PluginSource::manual;
  bool operator==(const InstalledPluginInfo&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = InstalledPluginInfo;
    // Stored entries use snake_case, this answer camelCase: install_date goes out as
    // "installDate". Unknown API and loaded versions are left out, so a reader must expect either
    // key to be missing.
    return json::record<S>(
        "InstalledPluginInfo", field("id", &S::id), field("name", &S::name), field("version", &S::version),
        field("enabled", &S::enabled), field("installDate", &S::install_date).named("install_date"),
        field("pluginPath", &S::plugin_path).named("plugin_path"), field("platform", &S::platform),
        field("arch", &S::arch), field("healthStatus", &S::health_status).named("health_status"),
        field("activation", &S::activation), field("readiness", &S::readiness),
        field("pluginApiVersion", &S::plugin_api_version, Presence::defaulted, Emit::skip_if_absent)
            .named("plugin_api_version"),
        field("loadedVersion", &S::loaded_version, Presence::defaulted, Emit::skip_if_absent)
            .named("loaded_version"),
        field("source", &S::source));
  }
};

/// Unix milliseconds now, "-", the process id.
[[nodiscard]] std::string new_boot_id();
/// `install_date` text for an instant: RFC 3339 with "+00:00".
[[nodiscard]] std::string install_date_text(UtcTime t);

/// Reads the document from the file's text; the error names the first
/// refused key or value with line and column.
[[nodiscard]] Result<PluginStoreData, json::Error> read_store_document(std::string_view text);
/// The document as the file holds it: two-space indentation, no final
/// newline. Fails only for a path that is not valid UTF-8.
[[nodiscard]] Result<std::string, json::Error> write_store_document(const PluginStoreData& data);

}  // namespace vorn::plugins

namespace vorn::json {
// Debug text of the extension health, using the variant names instead of the stored ones:
// "NotBundled" where the file has "not_bundled". It appends without clearing, so the text can
// become part of a longer one.
template <>
struct Debug<plugins::ExtensionHealth> {
  static void append(std::string& out, const plugins::ExtensionHealth& e) {
    switch (e.state) {
      case plugins::ExtensionHealth::State::not_bundled: out += "NotBundled"; break;
      case plugins::ExtensionHealth::State::loaded: out += "Loaded"; break;
      case plugins::ExtensionHealth::State::failed:
        out += "Failed { message: ";
        // The string's own Debug form decides how the message is shown.
        Debug<std::string>::append(out, e.message);
        out += " }";
        break;
    }
  }
};

// A specialization has to be declared before the first use that would instantiate the general
// template. Standing in this header, it is seen by code that includes the document types before
// that code reads or writes a plugin's health.
template <>
struct Codec<plugins::ExtensionHealth> {
  static Result<void, Error> read(const Value& v, plugins::ExtensionHealth& out);
  // loaded() gives {"state":"loaded"}, and failed("x") gives an object with the state "failed" and
  // the message "x"; a message held in another state is not written.
  static Json write(const plugins::ExtensionHealth& e);
};
}  // namespace vorn::json
