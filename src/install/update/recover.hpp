#pragma once
// Start-up recovery of update transactions that a crash interrupted
// (module `plugins::update::recover`, log target
// "Vorn::plugins::update::recover"). Runs once, after the disk scan and
// before any plugin loads, with the store to itself: for every journal
// record without an outcome it brings the plugin's directory and its store
// entry back to one version and gives the record an outcome, a recovery hint
// and a text for the interface.
//
// A record's plugin id and the store's active path become paths: before
// anything is renamed or removed, both must name one plain entry directly
// inside the plugins folder, else the record ends failed/retry untouched.

#include <filesystem>
#include <string>
#include <string_view>

#include <vorn/base/result.hpp>

#include "plugin_store/store_document.hpp"

namespace vorn::plugins {
class PluginStore;
}

namespace vorn::plugins::update {

/// Reconciles every unterminated record, each on its own, in journal order;
/// failures go into the records and the log.
void recover_unterminated_updates(PluginStore& store);

/// Sets the store entry of `record`'s plugin back to `version` (no previous
/// path, the API version of the installed manifest) and saves; `out` gets
/// reverted/restart, or failed/restart with "unterminated update: store
/// rewind failed: <e>".
void rewind_store_version(PluginStore& store, const UpdateRecord& record, UpdateRecord& out,
                          std::string_view version);

/// Removes an interrupted first install: its store entry, then `install_dir`
/// and the "<id>.next"/"<id>.prev" siblings. Failures are logged or ignored.
/// The caller has checked that `install_dir` is a plain entry of
/// `plugins_dir`.
void drop_partial_first_install(PluginStore& store, const std::filesystem::path& plugins_dir,
                                std::string_view plugin_id, const std::filesystem::path& install_dir);

/// Removes "<id>.prev" when the live directory beside it already holds
/// `version`; true when it removed it.
[[nodiscard]] Result<bool, std::string> discard_stale_prev(const std::filesystem::path& plugins_dir,
                                                           std::string_view plugin_id, std::string_view version);

/// After the start has repaired the plugin's directory: its store entry's
/// version, plugin API version and previous path set from the stamp and
/// the kept previous payload now on disk (a rollback a crash cut short
/// writes no journal record, so nothing else brings the entry in line).
/// True when anything changed; the caller saves. An entry whose directory
/// holds no readable stamp is left as it is.
[[nodiscard]] bool align_store_entry_with_disk(PluginStore& store, std::string_view plugin_id);

/// Equal once every leading "v"/"V" is stripped from both; nothing else is
/// normalised.
[[nodiscard]] bool versions_equal(std::string_view a, std::string_view b);

}  // namespace vorn::plugins::update
