#pragma once
// The in-memory plugin store over "registry.json" in the plugins directory.
//
//   auto store = PluginStore::load(app);                // or PluginStore::open(data_dir)
//   SharedPluginStore shared = make_shared_store(std::move(*store));
//   auto g = shared->lock();                            // "plugin store mutex poisoned"
//   if (auto r = (*g)->enable("my-plugin"); !r) ...     // every change ends with save()
//
// The store takes no lock itself: each user holds the store's mutex for the
// whole operation, file work included. Every changing operation writes the
// whole file crash-safely as its last step and returns that write's result;
// a failed write leaves the change in memory. Log target
// Vorn::plugins::plugin_store.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/base/result.hpp>
#include <vorn/runtime/poison_mutex.hpp>

#include "plugin_store/block_reason.hpp"
#include "plugin_store/store_document.hpp"
#include "plugin_store/store_document_writer.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins {

/// What the installer writes into the store for an installed package.
struct PluginRegistration {
  std::string id;
  std::string name;
  std::string version;
  std::filesystem::path directory;
  std::string platform;
  std::string arch;
  std::vector<std::string> dependencies;
  std::vector<std::string> granted_permissions;
  std::optional<MarketplaceRef> marketplace;
  std::optional<std::uint32_t> plugin_api_version;
  PluginSource source = PluginSource::manual;
};

/// How far a save reaches the disk.
///   full     the backup refreshed from the live file, the new file flushed
///            before it replaces the live one, the directory flushed after:
///            the document survives a power cut.
///   journal  survives the death of the process, not of the machine: nothing
///            is flushed. The live file's last flushed state stays the
///            backup (copied and flushed once, by the first such save after
///            a flushed one), so after a power cut the load falls back to it.
/// Every change to plugin entries is saved full, except during the start,
/// where the loader's health records of one phase are saved like journal
/// steps and flushed together by the full save that closes the phase: a
/// power cut then loses at most that phase's health records, never an entry.
enum class SaveFlush { full, journal };
/// Saves everything full when set (to compare both rules). Benchmarks only.
void set_full_flushes_only(bool on);

/// Points inside save() where tests can stop the process (crash-safety
/// tests); the hook runs after the named step has completed.
enum class SavePoint { after_backup, after_temp_write, after_fsync, after_rename };
using SaveHook = void (*)(SavePoint);
/// Installs a process-wide hook (nullptr removes it). For tests only.
void set_save_hook(SaveHook hook);

class PluginStore {
 public:
  /// Opens the store in "plugins" under the application data directory the
  /// shell resolves ("Failed to get app data dir: ..." when it cannot).
  [[nodiscard]] static Result<PluginStore, std::string> load(const shell::AppHandle& app);
  /// Same, for a data directory already resolved.
  [[nodiscard]] static Result<PluginStore, std::string> open(const std::filesystem::path& app_data_dir);

  /// Writes the whole document crash-safely: refresh the backup, write and
  /// flush a temporary file, rename it over the live file, flush the
  /// directory. Refused when the live file existed but could not be read at
  /// load (saving would overwrite records that were never read).
  [[nodiscard]] Result<void, std::string> save(SaveFlush flush = SaveFlush::full) const;

  // Reading operations.
  [[nodiscard]] const ManagedPlugin* get(std::string_view id) const;
  [[nodiscard]] bool is_enabled(std::string_view id) const;
  [[nodiscard]] std::optional<PluginBlockReason> block_reason(std::string_view id) const;
  [[nodiscard]] std::vector<std::string> ungranted_permissions(std::string_view id,
                                                               const std::vector<std::string>& requested) const;
  [[nodiscard]] std::optional<UpdateRecord> latest_finished_update(std::string_view id) const;
  /// Enabled, not quarantined, active plugins in load order.
  [[nodiscard]] std::vector<std::string> list() const;

  // Changing operations (each saves).
  [[nodiscard]] Result<void, std::string> enable(std::string_view id);
  [[nodiscard]] Result<void, std::string> disable(std::string_view id);
  [[nodiscard]] Result<void, std::string> mark_pending_restart(std::string_view id);
  [[nodiscard]] Result<void, std::string> mark_active(std::string_view id);
  [[nodiscard]] Result<void, std::string> quarantine(std::string_view id, QuarantineReason reason,
                                                     std::string_view message);
  [[nodiscard]] Result<void, std::string> record_load_failure(std::string_view id, std::string_view error,
                                                              SaveFlush flush = SaveFlush::full);
  [[nodiscard]] Result<void, std::string> record_load_success(std::string_view id,
                                                              SaveFlush flush = SaveFlush::full);
  /// The successes of several plugins, one save (unknown ids are skipped).
  [[nodiscard]] Result<void, std::string> record_load_successes(const std::vector<std::string>& ids,
                                                                SaveFlush flush = SaveFlush::full);
  [[nodiscard]] Result<void, std::string> record_extension_health(std::string_view id, ExtensionHealth health);
  [[nodiscard]] Result<void, std::string> clear_quarantine(std::string_view id);
  [[nodiscard]] Result<void, std::string> register_plugin(const PluginRegistration& registration);
  [[nodiscard]] Result<void, std::string> remove(std::string_view id);
  [[nodiscard]] Result<std::vector<std::string>, std::string> promote_pending_restart();
  [[nodiscard]] Result<void, std::string> mark_restart_attempted(UtcTime boot_started_at);
  [[nodiscard]] Result<void, std::string> upsert_update_record(UpdateRecord record);

  // Discovery on disk.
  /// Registers plugin directories (holding "plugin.so") not yet recorded,
  /// or recorded under another directory; returns the ids registered.
  [[nodiscard]] Result<std::vector<std::string>, std::string> register_from_disk();
  /// Fills missing plugin API versions from each plugin's "manifest.json".
  [[nodiscard]] Result<void, std::string> backfill_api_versions();

  /// The document. Callers that change it directly (boot journal, safe
  /// mode) save afterwards.
  PluginStoreData data;
  [[nodiscard]] const std::filesystem::path& plugins_dir() const { return plugins_dir_; }
  [[nodiscard]] const std::filesystem::path& registry_path() const { return registry_path_; }
  /// Set when the live file existed but could not be read: saves are refused.
  [[nodiscard]] const std::optional<std::string>& save_refusal() const { return save_refusal_; }

  /// A store in memory for `plugins_dir` (nothing read or created).
  PluginStore(std::filesystem::path plugins_dir, PluginStoreData d);

 private:
  ManagedPlugin* find(std::string_view id);
  /// A load success in memory: healthy, active, the time of it.
  void mark_loaded(std::string_view id);
  std::filesystem::path plugins_dir_;
  std::filesystem::path registry_path_;
  std::optional<std::string> save_refusal_;
  /// The live file on disk is a flushed document (unknown at open: treated
  /// as not, so a journal save never copies it over the backup).
  mutable bool live_flushed_ = false;
  /// Keeps the text of unchanged entries from one save to the next.
  mutable StoreDocumentWriter writer_;
};

/// The store's lock text and the shared handle its users hold.
inline constexpr std::string_view kPluginStorePoisoned = "plugin store mutex poisoned";
using PluginStoreMutex = rt::PoisonMutex<PluginStore>;
using SharedPluginStore = std::shared_ptr<PluginStoreMutex>;
[[nodiscard]] SharedPluginStore make_shared_store(PluginStore store);

/// "Plugin '<id>' not found".
[[nodiscard]] std::string plugin_not_found_text(std::string_view id);

}  // namespace vorn::plugins
