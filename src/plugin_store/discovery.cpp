// Bringing the store in line with the plugin directories on disk.

#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include <vorn/base/utf8.hpp>
#include <vorn/log/log.hpp>

#include "install/installed_payload.hpp"
#include "plugin_store/manifest.hpp"
#include "plugin_store/plugin_id.hpp"
#include "plugin_store/plugin_store.hpp"

namespace vorn::plugins {

namespace fs = std::filesystem;

namespace {

const vorn::log::Logger kDiscoveryLog("Vorn::plugins::plugin_store");

// One plugin directory found by the scan, with what it says about itself.
struct Found {
  fs::path dir;  // plugins_dir joined with the entry's name
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::uint32_t> api_version;
};

// Scans the plugins directory in listing order. A failure stops the scan;
// what was found before it is still returned with the error.
std::vector<Found> scan(const fs::path& plugins_dir, std::optional<std::string>& error) {
  std::vector<Found> found;
  std::error_code ec;
  fs::directory_iterator it(plugins_dir, ec);
  if (ec) {
    error = ec.message();
    return found;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string entry_name = it->path().filename().native();
    if (entry_name.empty() || entry_name.front() == '.') continue;
    // "<id>.next" and "<id>.prev" are halves of an interrupted swap, which
    // the repair after this scan settles, and "<id>.drop" an old payload
    // waiting for its removal; none is a plugin of its own.
    if (entry_name.ends_with(".next") || entry_name.ends_with(".prev") || entry_name.ends_with(".drop")) continue;
    const fs::path dir = plugins_dir / entry_name;
    std::error_code dec;
    if (!fs::is_directory(dir, dec)) continue;  // follows a symbolic link
    if (!canonical_library_path(dir)) continue;

    Found f;
    f.dir = dir;
    const fs::path manifest_path = dir / "manifest.json";
    std::error_code mec;
    if (fs::is_regular_file(manifest_path, mec)) {
      std::string read_error;
      auto text = read_file_text(manifest_path, &read_error);
      if (!text) {
        error = read_error;
        return found;
      }
      auto manifest = json::from_text<PluginManifest>(*text);
      if (!manifest) {
        error = manifest.error().text();
        return found;
      }
      f.id = manifest->id;
      f.name = manifest->name;
      f.version = manifest->version;
      f.api_version = manifest->plugin_api_version;
    } else {
      f.id = utf8::to_valid_lossy(entry_name);
      f.name = f.id;
      for (char& c : f.name)
        if (c == '-') c = ' ';
      f.version = "dev";
    }
    // The id names the plugin's directories and its command routes.
    if (auto valid = validate_plugin_id(f.id); !valid) {
      kDiscoveryLog.warn("⚠️ Skipping plugin directory {}: {}", dir.string(), valid.error());
      continue;
    }
    found.push_back(std::move(f));
  }
  if (ec) error = ec.message();
  return found;
}

}  // namespace

Result<std::vector<std::string>, std::string> PluginStore::register_from_disk() {
  std::optional<std::string> scan_error;
  std::vector<Found> found = scan(plugins_dir_, scan_error);

  // One directory per id: the one the store already records, else the first
  // listed. Re-registering the others would reset the health of the kept
  // one (and lose a quarantine set moments earlier).
  std::map<std::string, std::size_t> keep;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto* stored = get(found[i].id);
    auto [it, inserted] = keep.try_emplace(found[i].id, i);
    if (!inserted && stored && same_path(stored->paths.active, found[i].dir) &&
        !same_path(stored->paths.active, found[it->second].dir))
      it->second = i;
  }

  std::vector<std::string> registered;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Found& f = found[i];
    if (keep.at(f.id) != i) {
      kDiscoveryLog.warn("⚠️ Plugin id '{}' found again in {}; keeping {}", f.id, f.dir.string(),
                found[keep.at(f.id)].dir.string());
      continue;
    }
    bool enabled = true;
    std::vector<std::string> granted;
    if (const auto* old = get(f.id)) {
      if (same_path(old->paths.active, f.dir)) continue;  // known plugin in its known place
      kDiscoveryLog.info("📦 Updating discovered plugin '{}' to v{}", f.id, f.version);
      enabled = old->enabled;
      granted = old->granted_permissions;
    }
    const HostPlatform host = host_platform();
    ManagedPlugin entry;
    entry.id = f.id;
    entry.name = f.name;
    entry.version = f.version;
    entry.plugin_api_version = f.api_version;
    entry.platform = host.platform;
    entry.arch = host.arch;
    entry.enabled = enabled;
    entry.activation = PluginActivation::active;
    entry.source = PluginSource::dev;
    entry.install_date = install_date_text(UtcTime::now());
    entry.paths.active = f.dir;
    if (has_previous_payload(f.dir)) entry.paths.previous = f.dir / ".previous";
    entry.granted_permissions = std::move(granted);
    data.plugins.insert_or_assign(f.id, std::move(entry));
    kDiscoveryLog.info("📂 Plugin '{}' registered from disk", f.id);
    registered.push_back(f.id);
  }
  // One flushed save for the whole scan: the new entries reach the disk
  // together.
  if (!registered.empty()) VORN_TRY_VOID(save());
  if (scan_error) return fail(*scan_error);
  return registered;
}

Result<void, std::string> PluginStore::backfill_api_versions() {
  std::vector<std::string> ids;
  for (const auto& [id, p] : data.plugins) ids.push_back(id);
  bool changed = false;
  for (const auto& id : ids) {
    auto* p = find(id);
    if (!p || p->plugin_api_version) continue;
    if (auto v = read_installed_api_version(p->paths.active)) {
      p->plugin_api_version = *v;
      changed = true;
    }
  }
  if (!changed) return {};
  return save();
}

}  // namespace vorn::plugins
