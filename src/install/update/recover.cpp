/*
 * Closes journal records that have no outcome by comparing what the plugin's directory holds now
 * with the version the update started from. For each open record the target path is checked first,
 * then leftovers of an interrupted swap are settled, and only then does the record's phase choose
 * between undoing, reverting or just closing. That order matters, because the later steps trust
 * the live directory's stamp and the kept previous payload. Verdicts go into a copy of the record,
 * which the main loop writes back to the journal.
 */
#include "install/update/recover.hpp"

#include <system_error>

#include <fmt/format.h>
#include <vorn/json/codec.hpp>
#include <vorn/log/log.hpp>

#include "install/installed_payload.hpp"
#include "plugin_store/manifest.hpp"
#include "install/packaging.hpp"
#include "plugin_store/plugin_id.hpp"
#include "plugin_store/plugin_store.hpp"

namespace vorn::plugins::update {

namespace fs = std::filesystem;

namespace {

const vorn::log::Logger kRecoverLog("Vorn::plugins::update::recover");

constexpr std::string_view kRecovered = "unterminated update recovered at boot";
constexpr std::string_view kNoPrevious = "unterminated update recovered at boot (no previous payload)";
constexpr std::string_view kFirstDiscarded =
    "unterminated first install recovered at boot (no previous payload; discarded)";

// Sets all three closing fields together, so the copied record cannot keep a recovery hint or
// error text from before the crash.
void end(UpdateRecord& rec, UpdateOutcome outcome, UpdateRecovery recovery, std::string error) {
  rec.outcome = outcome;
  rec.recovery = recovery;
  rec.error = std::move(error);
}

// Looks at the entry itself, not at its target, so a dangling symlink still counts as present and
// gets removed. A lookup that fails does not throw; it yields an unknown status, which counts as
// absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The plugin's live directory: the store's active path when it has an
// entry, else <plugins>/<id>; none when either would leave the folder.
std::optional<fs::path> checked_install_dir(const PluginStore& store, const UpdateRecord& r, std::string& why) {
  const fs::path& plugins_dir = store.plugins_dir();
  // The id becomes a path component here and in the sibling names, so it is validated before any
  // path is built from it.
  if (auto valid = validate_plugin_id(r.plugin_id); !valid) {
    why = fmt::format("unterminated update of '{}' left untouched: {}", r.plugin_id, valid.error());
    return std::nullopt;
  }
  const ManagedPlugin* entry = store.get(r.plugin_id);
  const fs::path dir = entry ? entry->paths.active : plugins_dir / r.plugin_id;
  // The stored active path goes through the same check as the built one, since later steps rename
  // and remove whatever it names.
  auto checked = plugin_dir_entry(plugins_dir, dir);
  if (!checked) {
    why = fmt::format("unterminated update of '{}' left untouched: {} is not a plugin directory in {}", r.plugin_id,
                      dir.string(), plugins_dir.string());
    return std::nullopt;
  }
  return checked;
}

// The live payload is back on the old version after a rollback: the store
// keeps that version and records no previous payload, as the disk has none.
void forget_previous_path(PluginStore& store, std::string_view id, const fs::path& dir) {
  const ManagedPlugin* entry = store.get(id);
  // Nothing changes while a previous payload is still on disk: the recorded path is then still
  // true.
  if (!entry || !entry->paths.previous || has_previous_payload(dir)) return;
  store.data.plugins.at(std::string(id)).paths.previous.reset();
  // A failed save is only logged. The entry in memory has already lost the path, and the record
  // can still be closed.
  if (auto saved = store.save(); !saved)
    kRecoverLog.warn("failed to save store after rollback at boot plugin_id={} error={}", id, saved.error());
}

// started / quiesced: nothing the run did is kept. A swap that the repair
// completed (or a first install's directory) is taken off the disk again,
// so the store, still on the old version or without the plugin, agrees.
void undo_unregistered_swap(PluginStore& store, const UpdateRecord& r, UpdateRecord& rec, const fs::path& dir) {
  const fs::path& plugins_dir = store.plugins_dir();
  // Without a from_version this was a first install, so there is no old version to return to and
  // whatever the run left is removed.
  if (!r.from_version) {
    // One trace is enough to discard: the live directory, either sibling or a store entry. With
    // none of them the run had left nothing behind, and the record gets the plain recovery text.
    if (exists_no_follow(dir) || exists_no_follow(packaging::sibling_path(plugins_dir, r.plugin_id, "next")) ||
        exists_no_follow(packaging::sibling_path(plugins_dir, r.plugin_id, "prev")) || store.get(r.plugin_id)) {
      drop_partial_first_install(store, plugins_dir, r.plugin_id, dir);
      end(rec, UpdateOutcome::failed, UpdateRecovery::retry, std::string(kFirstDiscarded));
      return;
    }
    end(rec, UpdateOutcome::failed, UpdateRecovery::retry, std::string(kRecovered));
    return;
  }
  const auto stamp = read_installed_stamp(dir);
  // With from_version 1.2.0, a live stamp of 1.3.0 and a kept previous payload, the swap went
  // through and is rolled back. A live stamp of 1.2.0 means the old payload is in place, so the
  // disk is left alone; so is a directory whose stamp cannot be read.
  if (stamp && !versions_equal(stamp->version, *r.from_version) && has_previous_payload(dir)) {
    if (auto rolled = packaging::rollback_install(dir); !rolled) {
      end(rec, UpdateOutcome::failed, UpdateRecovery::restart,
          fmt::format("unterminated update: rollback failed: {}", rolled.error()));
      return;
    }
    // Only the previous path needs clearing: in these phases the run had not registered the new
    // version, so the entry still names the old one.
    forget_previous_path(store, r.plugin_id, dir);
  }
  end(rec, UpdateOutcome::failed, UpdateRecovery::retry, std::string(kRecovered));
}

// promoted / activated / surfaced: the new payload may be live and
// registered; go back to the previous one where there is one.
void revert_promoted(PluginStore& store, const UpdateRecord& r, UpdateRecord& rec, const fs::path& dir) {
  const auto stamp = read_installed_stamp(dir);
  // The disk is already back on the old version, for example after a rollback that a crash cut off
  // before the store was saved. Rolling back again would be wrong, so only the store is rewound.
  if (stamp && r.from_version && versions_equal(stamp->version, *r.from_version)) {
    rewind_store_version(store, r, rec, *r.from_version);
    return;
  }
  // Unlike the undo of an unregistered swap, this also rolls back when the live stamp is
  // unreadable, as long as a previous payload exists.
  if (has_previous_payload(dir)) {
    if (auto rolled = packaging::rollback_install(dir); !rolled) {
      end(rec, UpdateOutcome::failed, UpdateRecovery::restart,
          fmt::format("unterminated update: rollback failed: {}", rolled.error()));
      return;
    }
    // The store is rewound only after the rollback, because the rewind reads the API version from
    // the live directory.
    if (r.from_version) {
      rewind_store_version(store, r, rec, *r.from_version);
    } else {
      // There is no recorded version to rewind to, so the entry keeps its version and loses only
      // the previous path.
      forget_previous_path(store, r.plugin_id, dir);
      end(rec, UpdateOutcome::reverted, UpdateRecovery::restart, std::string(kRecovered));
    }
    return;
  }
  // An update with nothing to go back to keeps its new payload; deleting it would leave the user
  // without the plugin.
  if (r.from_version) {
    end(rec, UpdateOutcome::failed, UpdateRecovery::restart, std::string(kNoPrevious));
    return;
  }
  drop_partial_first_install(store, store.plugins_dir(), r.plugin_id, dir);
  end(rec, UpdateOutcome::failed, UpdateRecovery::retry, std::string(kFirstDiscarded));
}

}  // namespace

bool versions_equal(std::string_view a, std::string_view b) {
  // "v1.2.0" equals "1.2.0", but "1.2" differs from "1.2.0". A lone "v" equals an empty string.
  const auto strip = [](std::string_view v) {
    while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    return v;
  };
  return strip(a) == strip(b);
}

Result<bool, std::string> discard_stale_prev(const fs::path& plugins_dir, std::string_view plugin_id,
                                             std::string_view version) {
  const fs::path d = plugins_dir / plugin_id;
  const fs::path r = packaging::sibling_path(plugins_dir, plugin_id, "prev");
  // Both directories must exist. If the live one is missing, "<id>.prev" may be the only copy left
  // and has to stay.
  if (!exists_no_follow(d) || !exists_no_follow(r)) return false;
  const auto stamp = read_installed_stamp(d);
  // An unreadable or different live version also keeps "<id>.prev", as it may still be needed to
  // repair the swap.
  if (!stamp || !versions_equal(stamp->version, version)) return false;
  VORN_TRY_VOID(packaging::remove_path(r));
  packaging::sync_dir(plugins_dir);
  return true;
}

void rewind_store_version(PluginStore& store, const UpdateRecord& record, UpdateRecord& out,
                          std::string_view version) {
  // The lambda gathers a missing entry and a failed save into one result, so the outcome is chosen
  // in one place below.
  auto rewound = [&]() -> Result<void, std::string> {
    if (!store.get(record.plugin_id)) return fail(plugin_not_found_text(record.plugin_id));
    ManagedPlugin& entry = store.data.plugins.at(record.plugin_id);
    // Read from the live directory, which must already hold the old payload when this is called.
    entry.plugin_api_version = read_installed_api_version(entry.paths.active);
    entry.paths.previous.reset();
    entry.version = std::string(version);
    return store.save();
  }();
  if (rewound) {
    end(out, UpdateOutcome::reverted, UpdateRecovery::restart, std::string(kRecovered));
    return;
  }
  kRecoverLog.warn("disk is on from_version but store rewind failed plugin_id={} error={}", record.plugin_id,
                   rewound.error());
  end(out, UpdateOutcome::failed, UpdateRecovery::restart,
      fmt::format("unterminated update: store rewind failed: {}", rewound.error()));
}

void drop_partial_first_install(PluginStore& store, const fs::path& plugins_dir, std::string_view plugin_id,
                                const fs::path& install_dir) {
  // A failure here does not stop the file removal below.
  if (auto removed = store.remove(plugin_id); !removed)
    kRecoverLog.warn("failed to drop store row for partial first install plugin_id={} error={}", plugin_id,
                     removed.error());
  for (const fs::path& p : {install_dir, packaging::sibling_path(plugins_dir, plugin_id, "next"),
                            packaging::sibling_path(plugins_dir, plugin_id, "prev")}) {
    if (exists_no_follow(p)) (void)packaging::remove_path(p);
  }
  packaging::sync_dir(plugins_dir);
}

bool align_store_entry_with_disk(PluginStore& store, std::string_view plugin_id) {
  const auto it = store.data.plugins.find(std::string(plugin_id));
  if (it == store.data.plugins.end()) return false;
  ManagedPlugin& entry = it->second;
  const auto stamp = read_installed_stamp(entry.paths.active);
  if (!stamp) return false;
  const bool kept_previous = has_previous_payload(entry.paths.active);
  // The version comparison ignores a leading "v", so "v1.0" in the store and "1.0" in the stamp do
  // not count as a change by themselves. If another field differs, the stamp's spelling replaces
  // the stored one.
  if (versions_equal(entry.version, stamp->version) && entry.plugin_api_version == stamp->plugin_api_version &&
      entry.paths.previous.has_value() == kept_previous)
    return false;
  kRecoverLog.warn("store entry brought in line with the disk plugin_id={} version={} -> {} previous={} -> {}",
                   plugin_id, entry.version, stamp->version, entry.paths.previous.has_value(), kept_previous);
  entry.version = stamp->version;
  entry.plugin_api_version = stamp->plugin_api_version;
  if (kept_previous) {
    // The old payload is kept inside the live directory, so its path follows from the active one.
    entry.paths.previous = entry.paths.active / ".previous";
  } else {
    entry.paths.previous.reset();
  }
  return true;
}

void recover_unterminated_updates(PluginStore& store) {
  const fs::path plugins_dir = store.plugins_dir();
  // Open records are copied out first, because closing one writes to the journal and would disturb
  // a loop running over it.
  std::vector<UpdateRecord> open;
  for (const auto& r : store.data.update_journal)
    if (!r.outcome) open.push_back(r);

  for (const UpdateRecord& r : open) {
    kRecoverLog.warn("reconciling unterminated plugin update plugin_id={} tx_id={} phase={}", r.plugin_id, r.tx_id,
                     json::enum_text(r.phase));
    // Decisions read the untouched `r`; the verdict goes into this copy.
    UpdateRecord rec = r;
    rec.updated_at = UtcTime::now();
    std::string why;
    if (auto dir = checked_install_dir(store, r, why)) {
      // Runs before the swap repair, so that the repair does not meet a leftover "<id>.prev"
      // beside a live directory already on the old version.
      if (r.from_version) (void)discard_stale_prev(plugins_dir, r.plugin_id, *r.from_version);
      (void)packaging::finish_interrupted_swap(plugins_dir, r.plugin_id);
      switch (r.phase) {
        case UpdatePhase::started:
        case UpdatePhase::quiesced:
          undo_unregistered_swap(store, r, rec, *dir);
          break;
        // Disk and store stay as they are; only the record is closed.
        case UpdatePhase::committed:
          end(rec, UpdateOutcome::failed, UpdateRecovery::retry, std::string(kRecovered));
          break;
        case UpdatePhase::promoted:
        case UpdatePhase::activated:
        case UpdatePhase::surfaced:
          revert_promoted(store, r, rec, *dir);
          break;
      }
    } else {
      kRecoverLog.error("{}", why);
      end(rec, UpdateOutcome::failed, UpdateRecovery::retry, std::move(why));
    }
    // A failed write is logged and the loop goes on, so one plugin cannot hold up the others.
    if (auto saved = store.upsert_update_record(std::move(rec)); !saved)
      kRecoverLog.warn("failed to record reconciled update plugin_id={} error={}", r.plugin_id, saved.error());
  }
}

}  // namespace vorn::plugins::update
