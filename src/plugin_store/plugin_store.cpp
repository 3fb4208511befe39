/*
 * Keeps the plugin records in memory and mirrors them to registry.json in the plugins directory.
 * open reads that file and falls back to the .bak copy when the text does not parse. The changing
 * operations edit data and then call save, which writes a temp file and puts it in the live file's
 * place. A file that exists but cannot be read sets save_refusal_, and save fails while that is
 * set. mark_loaded changes memory alone, so its callers do the saving.
 */
#include "plugin_store/plugin_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include <vorn/base/syscall.hpp>
#include <vorn/base/utf8.hpp>
#include <vorn/log/log.hpp>
#include <vorn/shell/core/app_handle.hpp>

#include "install/installed_payload.hpp"
#include "plugin_store/plugin_deps.hpp"
#include "install/tree_removal.hpp"

namespace vorn::plugins {

namespace fs = std::filesystem;

namespace {

const vorn::log::Logger kPluginStoreLog("Vorn::plugins::plugin_store");

std::atomic<SaveHook> g_save_hook{nullptr};

void reached(SavePoint p) {
  if (auto hook = g_save_hook.load(std::memory_order_acquire)) hook(p);
}

fs::path sibling(const fs::path& live, std::string_view suffix) {
  fs::path p = live;
  p += std::string(suffix);
  return p;
}

// Best effort: a failure to open or flush is not reported. The loop repeats only when a signal
// interrupted the flush; other errors end it. The flags let the same helper open a directory.
void fsync_path(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

// Puts the temp file in the live file's place. An unflushed save swaps the
// two names and then removes the old text: renaming over an existing file
// makes ext4 (auto_da_alloc) write the new text out first, a flush per
// journal step that the journal rule exists to avoid. A flushed save's text
// is on disk already and is renamed over. Without a live file, or on a file
// system without the swap, the rename does. Returns 0 or the errno.
int replace_live_file(const fs::path& tmp, const fs::path& live, bool durable) {
  // After the swap the temp name holds the old text, so the unlink drops the old registry and not
  // the new one.
  if (!durable && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) == 0) {
    // Left behind, it would be truncated by the next save: harmless.
    (void)::unlink(tmp.c_str());
    return 0;
  }
  return ::rename(tmp.c_str(), live.c_str()) == 0 ? 0 : errno;
}

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// Keeps the three corrupt copies with the newest modification times.
void prune_corrupt_copies(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::pair<fs::file_time_type, fs::path>> copies;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.filename().string().find("json.corrupt-") == std::string::npos) continue;
    std::error_code tec;
    const auto t = fs::last_write_time(p, tec);
    if (tec) continue;
    copies.emplace_back(t, p);
  }
  // Newest first, so the loop below can start at index 3: with five copies, indexes 3 and 4, the
  // two oldest, are removed.
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 3; i < copies.size(); ++i) {
    std::error_code rec;
    fs::remove(copies[i].second, rec);
  }
}

// How reading a store file went.
struct FileRead {
  enum class Kind { absent, io_error, text } kind;
  std::string text;   // Kind::text
  std::string error;  // Kind::io_error
};

FileRead read_store_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    // Both codes mean that there is no such file, which callers treat as nothing to read; another
    // stat failure may hide an existing file and so counts as an I/O error.
    if (errno == ENOENT || errno == ENOTDIR) return {FileRead::Kind::absent, {}, {}};
    return {FileRead::Kind::io_error, {}, errno_text(errno)};
  }
  std::string err;
  auto text = read_file_text(p, &err);
  if (!text) return {FileRead::Kind::io_error, {}, err};
  return {FileRead::Kind::text, std::move(*text), {}};
}

// Reads a document from file text; text that is not UTF-8 is as unreadable
// as any other corrupt content.
Result<PluginStoreData, std::string> parse_document(const std::string& text) {
  if (!utf8::is_valid(text)) return fail(std::string("stream did not contain valid UTF-8"));
  auto doc = read_store_document(text);
  if (!doc) return fail(doc.error().text());
  return std::move(*doc);
}

}  // namespace

void set_save_hook(SaveHook hook) { g_save_hook.store(hook, std::memory_order_release); }

std::string plugin_not_found_text(std::string_view id) { return fmt::format("Plugin '{}' not found", id); }

SharedPluginStore make_shared_store(PluginStore store) {
  return std::make_shared<PluginStoreMutex>(std::string(kPluginStorePoisoned), std::move(store));
}

PluginStore::PluginStore(fs::path plugins_dir, PluginStoreData d)
    : data(std::move(d)), plugins_dir_(std::move(plugins_dir)), registry_path_(plugins_dir_ / "registry.json") {}

// ---------------------------------------------------------------- load

Result<PluginStore, std::string> PluginStore::load(const shell::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return fail("Failed to get app data dir: " + dir.error());
  return open(*dir);
}

// Fails only when the plugins directory cannot be created; a missing, unreadable or corrupt
// registry still gives a store, so start-up can go on. The branches differ in whether later saves
// are allowed: yes after absence or corrupt text, no after an I/O error.
Result<PluginStore, std::string> PluginStore::open(const fs::path& app_data_dir) {
  const fs::path plugins_dir = app_data_dir / "plugins";
  std::error_code ec;
  fs::create_directories(plugins_dir, ec);
  if (ec) return fail("Failed to create plugins directory: " + ec.message());
  PluginStore store(plugins_dir, PluginStoreData::empty());
  const fs::path& live = store.registry_path_;

  FileRead r = read_store_file(live);
  if (r.kind == FileRead::Kind::absent) return store;
  if (r.kind == FileRead::Kind::io_error) {
    // The records may be intact on disk; saving over them would lose them.
    kPluginStoreLog.warn("Failed to read registry.json: {} — starting empty", r.error);
    store.save_refusal_ = "registry.json could not be read at start-up (" + r.error + ")";
    return store;
  }
  auto doc = parse_document(r.text);
  if (doc) {
    store.data = std::move(*doc);
    return store;
  }

  kPluginStoreLog.error("Failed to parse registry.json: {} — quarantining corrupt file", doc.error());
  fs::path corrupt = live;
  // replace_extension turns registry.json into registry.json.corrupt- plus the stamp, which holds
  // the text prune_corrupt_copies looks for.
  corrupt.replace_extension("json.corrupt-" + utc_stamp());
  fs::rename(live, corrupt, ec);
  if (ec) {
    kPluginStoreLog.warn("Could not quarantine corrupt registry.json: {}", ec.message());
    std::error_code rec;
    // The file could not be moved away, so it is deleted: if it stayed, the next full save would
    // copy the corrupt text over registry.json.bak.
    fs::remove(live, rec);
  } else {
    prune_corrupt_copies(live.parent_path());
  }

  const fs::path bak = sibling(live, ".bak");
  FileRead b = read_store_file(bak);
  if (b.kind == FileRead::Kind::absent) return store;
  if (b.kind == FileRead::Kind::io_error) {
    kPluginStoreLog.warn("registry.json.bak exists but is also unreadable");
    // The backup may still hold the records; the next saves would replace it.
    store.save_refusal_ = "registry.json.bak could not be read at start-up (" + b.error + ")";
    return store;
  }
  auto restored = parse_document(b.text);
  if (!restored) {
    kPluginStoreLog.warn("registry.json.bak exists but is also unreadable");
    return store;
  }
  kPluginStoreLog.warn("Restored plugin registry from registry.json.bak");
  // Only memory is restored; the next save writes the live file again. With the corrupt file moved
  // away, that save finds nothing to back up and leaves the backup as it is.
  store.data = std::move(*restored);
  return store;
}

// ---------------------------------------------------------------- save

namespace {
std::atomic<bool> g_full_flushes_only{false};
}

void set_full_flushes_only(bool on) { g_full_flushes_only.store(on); }

// Writes the whole document in the order backup, temp file, flush, replace, directory flush. The
// live file is untouched until the replace, so an earlier failure leaves the old registry in place
// and returns an error; a failed backup is only logged. Though const, the method updates
// live_flushed_, which helps decide whether the next save refreshes the backup.
Result<void, std::string> PluginStore::save(SaveFlush flush) const {
  if (save_refusal_) return fail("Failed to save registry: " + *save_refusal_ + "; not overwriting it");
  if (g_full_flushes_only.load()) flush = SaveFlush::full;
  const bool durable = flush == SaveFlush::full;
  auto text = writer_.write(data);
  if (!text) return fail("Failed to serialize registry: " + text.error().text());

  const fs::path bak = sibling(registry_path_, ".bak");
  const fs::path tmp = fs::path(registry_path_).replace_extension("json.tmp");
  std::error_code ec;
  // A full save backs up the live file; an unflushed one only keeps the
  // last flushed state as the backup, so the backup is always flushed.
  if ((durable || live_flushed_) && fs::exists(registry_path_, ec)) {
    // Example: a full save, then two unflushed ones. The first unflushed save copies the flushed
    // text and later clears live_flushed_; the second skips the copy, so the backup keeps the
    // state of the full save.
    fs::copy_file(registry_path_, bak, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      kPluginStoreLog.warn("could not refresh registry.json.bak before write error={}", ec.message());
    } else {
      fsync_path(bak, O_RDONLY);
    }
    reached(SavePoint::after_backup);
  }

  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("Failed to create temp registry file: " + errno_text(errno));
  if (const int e = write_all(fd, *text); e != 0) {
    ::close(fd);
    return fail("Failed to write temp registry: " + errno_text(e));
  }
  reached(SavePoint::after_temp_write);
  // The flush must end before the rename; otherwise a crash could leave the live name pointing at
  // text that never reached the disk.
  if (durable) {
    int rc;
    while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      const int e = errno;
      ::close(fd);
      return fail("Failed to fsync temp registry: " + errno_text(e));
    }
  }
  ::close(fd);
  if (durable) reached(SavePoint::after_fsync);
  if (const int e = replace_live_file(tmp, registry_path_, durable); e != 0)
    return fail("Failed to rename registry file: " + errno_text(e));
  // Set only after a successful replace, so after a failed one the flag still describes the file
  // in place.
  live_flushed_ = durable;
  reached(SavePoint::after_rename);
  // A rename is a change to the directory, so the directory is flushed too; without that a power
  // cut could undo the new name.
  if (durable) fsync_path(registry_path_.parent_path(), O_RDONLY | O_DIRECTORY);
  return {};
}

// ---------------------------------------------------------------- reading operations

const ManagedPlugin* PluginStore::get(std::string_view id) const {
  auto it = data.plugins.find(std::string(id));
  return it == data.plugins.end() ? nullptr : &it->second;
}

ManagedPlugin* PluginStore::find(std::string_view id) {
  auto it = data.plugins.find(std::string(id));
  return it == data.plugins.end() ? nullptr : &it->second;
}

bool PluginStore::is_enabled(std::string_view id) const {
  const auto* p = get(id);
  return p && p->enabled && p->health.status != PluginHealthStatus::quarantined;
}

// Gives the first reason that applies, and the order of the tests decides which: a plugin both
// quarantined and disabled reports quarantined. No value means either that nothing blocks the
// plugin or that the id is unknown.
std::optional<PluginBlockReason> PluginStore::block_reason(std::string_view id) const {
  const auto* p = get(id);
  if (!p) return std::nullopt;
  if (p->health.status == PluginHealthStatus::quarantined)
    return PluginBlockReason{PluginBlockKind::quarantined, fmt::format("Plugin '{}' is quarantined", p->id)};
  if (!p->enabled) return PluginBlockReason{PluginBlockKind::disabled, fmt::format("Plugin '{}' is disabled", p->id)};
  if (p->activation == PluginActivation::pending_restart)
    return PluginBlockReason{PluginBlockKind::pending_restart,
                             fmt::format("Plugin '{}' requires a restart before use", p->id)};
  if (p->health.status == PluginHealthStatus::load_failed) {
    std::string msg = fmt::format("Plugin '{}' failed to load", p->id);
    if (p->health.last_error) msg += ": " + *p->health.last_error;
    return PluginBlockReason{PluginBlockKind::failed, std::move(msg)};
  }
  return std::nullopt;
}

std::vector<std::string> PluginStore::ungranted_permissions(std::string_view id,
                                                            const std::vector<std::string>& requested) const {
  const auto* p = get(id);
  if (!p) return {};
  std::vector<std::string> out;
  for (const auto& r : requested)
    if (std::find(p->granted_permissions.begin(), p->granted_permissions.end(), r) == p->granted_permissions.end())
      out.push_back(r);
  return out;
}

// Walks the journal from the end, so position and not a timestamp decides; a record replaced by
// upsert_update_record keeps its old position. Records without an outcome are passed over.
std::optional<UpdateRecord> PluginStore::latest_finished_update(std::string_view id) const {
  for (auto it = data.update_journal.rbegin(); it != data.update_journal.rend(); ++it)
    if (it->plugin_id == id && it->outcome) return *it;
  return std::nullopt;
}

// Stricter than is_enabled, since the activation must be active too: a plugin pending restart is
// enabled but not listed. A plugin whose load failed can still be listed.
std::vector<std::string> PluginStore::list() const {
  std::vector<std::string> ids;
  for (const auto& [id, p] : data.plugins)
    if (p.enabled && p.health.status != PluginHealthStatus::quarantined && p.activation == PluginActivation::active)
      ids.push_back(id);
  resolve_plugin_load_order(ids, *this);
  return ids;
}

// ---------------------------------------------------------------- changing operations

Result<void, std::string> PluginStore::enable(std::string_view id) {
  auto* p = find(id);
  if (!p) return fail(plugin_not_found_text(id));
  // The flag changes in memory before the save, and a failed save does not put it back; the other
  // changing operations work the same way.
  p->enabled = true;
  return save();
}

Result<void, std::string> PluginStore::disable(std::string_view id) {
  auto* p = find(id);
  if (!p) return fail(plugin_not_found_text(id));
  p->enabled = false;
  return save();
}

Result<void, std::string> PluginStore::mark_pending_restart(std::string_view id) {
  auto* p = find(id);
  if (!p) return fail(plugin_not_found_text(id));
  p->activation = PluginActivation::pending_restart;
  return save();
}

namespace {
void reset_quarantine(PluginHealth& h) {
  h.status = PluginHealthStatus::healthy;
  h.quarantine_reason.reset();
  h.failure_count = 0;
  h.quarantined_at.reset();
  h.last_error.reset();
}
}  // namespace

Result<void, std::string> PluginStore::mark_active(std::string_view id) {
  auto* p = find(id);
  if (!p) return fail(plugin_not_found_text(id));
  p->activation = PluginActivation::active;
  // Activation also ends a quarantine, so block_reason no longer reports one. The enabled flag is
  // left alone: a disabled plugin stays disabled.
  reset_quarantine(p->health);
  return save();
}

Result<void, std::string> PluginStore::quarantine(std::string_view id, QuarantineReason reason,
                                                  std::string_view message) {
  auto* p = find(id);
  // Unlike in enable, an id that is not in the store is no error here: the report is dropped and
  // nothing is saved.
  if (!p) return {};
  auto& h = p->health;
  h.status = PluginHealthStatus::quarantined;
  h.quarantined_at = UtcTime::now();
  h.quarantine_reason = reason;
  h.last_error = std::string(message);
  // The count stops at its largest value instead of wrapping to 0.
  if (h.failure_count != UINT32_MAX) ++h.failure_count;
  return save();
}

Result<void, std::string> PluginStore::record_load_failure(std::string_view id, std::string_view error,
                                                          SaveFlush flush) {
  auto* p = find(id);
  if (!p) return {};
  // Neither failure_count nor activation changes here, so a plugin waiting for a restart still
  // reports pending_restart before the failure in block_reason.
  p->health.status = PluginHealthStatus::load_failed;
  p->health.last_error = std::string(error);
  return save(flush);
}

// Changes memory only, so that record_load_successes can mark many plugins and pay for one save.
void PluginStore::mark_loaded(std::string_view id) {
  auto* p = find(id);
  if (!p) return;
  p->health.status = PluginHealthStatus::healthy;
  p->health.last_success_at = UtcTime::now();
  p->health.last_error.reset();
  p->activation = PluginActivation::active;
}

Result<void, std::string> PluginStore::record_load_success(std::string_view id, SaveFlush flush) {
  if (!find(id)) return {};
  mark_loaded(id);
  return save(flush);
}

Result<void, std::string> PluginStore::record_load_successes(const std::vector<std::string>& ids, SaveFlush flush) {
  for (const auto& id : ids) mark_loaded(id);
  return save(flush);
}

Result<void, std::string> PluginStore::record_extension_health(std::string_view id, ExtensionHealth health) {
  auto* p = find(id);
  if (!p) return {};
  // Only a failed state touches the plugin's status; other states are stored but do not lift an
  // earlier load_failed. The state is read here, before the next line moves health away.
  if (health.state == ExtensionHealth::State::failed) p->health.status = PluginHealthStatus::load_failed;
  p->health.extension = std::move(health);
  return save();
}

Result<void, std::string> PluginStore::clear_quarantine(std::string_view id) {
  auto* p = find(id);
  if (!p) return fail(plugin_not_found_text(id));
  reset_quarantine(p->health);
  // There are two saves: if this one fails, the enabled flag is not yet changed; enable then sets
  // it and saves again.
  VORN_TRY_VOID(save());
  return enable(id);
}

Result<void, std::string> PluginStore::register_plugin(const PluginRegistration& reg) {
  // A first registration is enabled; an update keeps the old flag, so updating a disabled plugin
  // does not switch it on.
  bool enabled = true;
  if (const auto* old = get(reg.id)) {
    enabled = old->enabled;
    kPluginStoreLog.info("📦 Updating plugin '{}' to v{}", reg.id, reg.version);
  }
  // A fresh record replaces the old one, so health and other fields not set below start from their
  // defaults instead of carrying over from the earlier version.
  ManagedPlugin entry;
  entry.id = reg.id;
  entry.name = reg.name;
  entry.version = reg.version;
  entry.platform = reg.platform;
  entry.arch = reg.arch;
  entry.dependencies = reg.dependencies;
  entry.granted_permissions = reg.granted_permissions;
  entry.marketplace = reg.marketplace;
  entry.plugin_api_version = reg.plugin_api_version;
  entry.source = reg.source;
  entry.enabled = enabled;
  entry.activation = PluginActivation::pending_restart;
  entry.install_date = install_date_text(UtcTime::now());
  entry.paths.active = reg.directory;
  if (has_previous_payload(reg.directory)) entry.paths.previous = reg.directory / ".previous";
  data.plugins.insert_or_assign(reg.id, std::move(entry));
  VORN_TRY_VOID(save());
  kPluginStoreLog.info("📦 Plugin '{}' registered in PluginStore", reg.id);
  return {};
}

Result<void, std::string> PluginStore::remove(std::string_view id) {
  auto* p = find(id);
  if (!p) return {};
  if (p->source == PluginSource::bundled)
    return fail(fmt::format("Plugin '{}' is bundled with this build and cannot be uninstalled", p->id));
  const fs::path target = p->paths.active;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // present and is removed.
  if (fs::exists(fs::symlink_status(target, ec))) {
    // The deletion is recursive, so it may only ever take a plugin's own
    // directory: an entry directly inside the plugins directory. A symbolic
    // link there (a developer's plugin linked in) is removed as a link; the
    // entry is named without a trailing separator, which would make the
    // system follow the link.
    const auto checked = plugin_dir_entry(plugins_dir_, target);
    if (!checked)
      return fail(fmt::format("Failed to remove plugin files: refusing to delete {}: not a plugin directory in {}",
                              target.string(), plugins_dir_.string()));
    const fs::path& entry = *checked;
    // A link goes as a link; a directory goes whatever its depth.
    if (auto removed = packaging::remove_tree(entry); !removed)
      return fail("Failed to remove plugin files: " + removed.error());
  }
  // The record goes after the files: if deleting them fails, the plugin stays registered and the
  // removal can be tried again. When nothing exists at the path, only the record is dropped.
  data.plugins.erase(std::string(id));
  return save();
}

Result<std::vector<std::string>, std::string> PluginStore::promote_pending_restart() {
  std::vector<std::string> ids;
  for (auto& [id, p] : data.plugins) {
    if (p.activation == PluginActivation::pending_restart) {
      p.activation = PluginActivation::active;
      ids.push_back(id);
    }
  }
  // With nothing pending there is no write to disk, and the empty list is a success.
  if (ids.empty()) return ids;
  VORN_TRY_VOID(save());
  std::string list;
  for (std::size_t i = 0; i < ids.size(); ++i) list += fmt::format("{}\"{}\"", i ? ", " : "", ids[i]);
  kPluginStoreLog.info("🔄 Promoted {} pending-restart plugin(s): [{}]", ids.size(), list);
  return ids;
}

Result<void, std::string> PluginStore::mark_restart_attempted(UtcTime boot_started_at) {
  bool changed = false;
  for (auto& r : data.update_journal) {
    // Takes only records started before this boot, since one staged during the current run has not
    // yet seen a restart. The restart_attempted test makes a repeated call change nothing and so
    // save nothing.
    if (r.outcome == UpdateOutcome::staged_for_restart && !r.restart_attempted && r.started_at < boot_started_at) {
      r.restart_attempted = true;
      r.updated_at = UtcTime::now();
      changed = true;
    }
  }
  if (!changed) return {};
  return save();
}

Result<void, std::string> PluginStore::upsert_update_record(UpdateRecord record) {
  auto& journal = data.update_journal;
  auto it = std::find_if(journal.begin(), journal.end(), [&](const UpdateRecord& r) { return r.tx_id == record.tx_id; });
  if (it != journal.end()) {
    *it = std::move(record);
  } else {
    journal.push_back(std::move(record));
    // Drops the oldest from the front: a 33rd record pushes out the first and leaves 32. Replacing
    // in place does not grow the journal, so that branch needs no trim.
    if (journal.size() > 32) journal.erase(journal.begin(), journal.end() - 32);
  }
  return save();
}

}  // namespace vorn::plugins
