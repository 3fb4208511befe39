#include "install/packaging.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <vorn/base/panic.hpp>
#include <vorn/base/syscall.hpp>
#include <vorn/base/utf8.hpp>
#include <vorn/log/log.hpp>

#include "install/commands/errors.hpp"
#include "install/installed_payload.hpp"
#include "plugin_store/plugin_id.hpp"
#include "install/tree_removal.hpp"

namespace vorn::plugins::packaging {

namespace fs = std::filesystem;

namespace {
const vorn::log::Logger kPackagingLog("Vorn::plugins::packaging");
constexpr std::string_view kDiscardMark = ".rollback-discard";
constexpr std::string_view kStaging = ".staging";
constexpr std::string_view kPrevious = ".previous";
constexpr std::string_view kPackageEntries = ".package-entries";
// The suffix of "<id>.drop", a payload set aside for removal.
constexpr std::string_view kDropped = "drop";
constexpr std::string_view kCanonicalLibrary = "plugin.so";
constexpr std::array<std::string_view, 4> kReservedNames = {kStaging, kPrevious, kDiscardMark, kPackageEntries};
constexpr std::array<std::string_view, 6> kPackageOwnedNames = {"manifest.json", "signature.json", "typescript",
                                                                "plugin.dylib",  "plugin.dll",     "plugin.so"};

std::atomic<SwapHook> g_swap_hook{nullptr};
// The faulted step plus one; 0 when none.
std::atomic<int> g_swap_fault{0};

void reached(SwapPoint point) {
  if (auto hook = g_swap_hook.load()) hook(point);
}
bool faulted(SwapPoint point) { return g_swap_fault.load() == static_cast<int>(point) + 1; }

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool is_dir_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

Result<void, std::string> rename_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(ec.message());
  return {};
}

// One step of a swap: a rename or a removal that tests can fault, reported
// to the hook once done.
Result<void, std::string> step_rename(SwapPoint point, const fs::path& from, const fs::path& to) {
  if (faulted(point)) return fail(std::string("injected fault"));
  VORN_TRY_VOID(rename_path(from, to));
  reached(point);
  return {};
}
Result<void, std::string> step_remove(SwapPoint point, const fs::path& path) {
  if (faulted(point)) return fail(std::string("injected fault"));
  VORN_TRY_VOID(remove_path(path));
  reached(point);
  return {};
}

void flush_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string lossy_name(const fs::path& p) { return utf8::to_valid_lossy(p.filename().native()); }

bool is_reserved(std::string_view name) {
  return std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end();
}

// The extension after the last dot of a file name, when both are UTF-8.
std::optional<std::string> utf8_extension(const fs::path& p) {
  const std::string name = p.filename().native();
  if (!utf8::is_valid(name)) return std::nullopt;
  const std::string ext = p.filename().extension().native();
  if (ext.size() < 2) return std::nullopt;
  return ext.substr(1);
}

// The names of D's entries that came with its package: the package-owned
// names, the library its manifest names, and those ".package-entries" lists.
std::set<std::string, std::less<>> owned_names(const fs::path& d) {
  std::set<std::string, std::less<>> owned(kPackageOwnedNames.begin(), kPackageOwnedNames.end());
  if (auto text = read_file_text(d / "manifest.json")) {
    if (auto m = json::from_text<ManifestBinary>(*text); m && m->binary) owned.insert(m->binary->name);
  }
  if (auto text = read_file_text(d / kPackageEntries)) {
    if (auto names = json::from_text<std::vector<std::string>>(*text)) owned.insert(names->begin(), names->end());
  }
  return owned;
}

Result<void, std::string> write_package_entries(const fs::path& s) {
  VORN_TRY(const auto entries, list_dir_paths(s));
  std::vector<std::string> names;
  for (const auto& e : entries) {
    std::string name = lossy_name(e);
    if (!is_reserved(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  auto text = json::to_text(names);
  if (!text) return fail(text.error().text());
  const fs::path file = s / kPackageEntries;
  vorn::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail(errno_text(errno));
  if (const int e = write_all(fd.get(), *text); e != 0) return fail(errno_text(e));
  return {};
}

// Steps 1 to 10 of an install: the new payload complete in S.
Result<void, std::string> build_staging(const ExtractedPackage& package, const fs::path& d, const fs::path& s,
                                        bool had_live) {
  if (exists_no_follow(s)) {
    if (auto removed = step_remove(SwapPoint::staging_cleaned, s); !removed)
      return fail(fmt::format("Failed to clean staging directory: {}", removed.error()));
  }
  std::error_code ec;
  fs::create_directories(s, ec);
  if (ec) return fail(fmt::format("Failed to create staging directory: {}", ec.message()));
  if (auto copied = copy_dir_recursive(package.extract_dir, s); !copied)
    return fail(fmt::format("Failed to copy plugin files to staging: {}", copied.error()));
  // The reserved names belong to the swap: a package shipping one (a
  // ".previous" of its own, say) would be taken for the swap's state.
  for (const std::string_view reserved : kReservedNames) {
    if (exists_no_follow(s / reserved)) {
      if (auto removed = remove_path(s / reserved); !removed)
        return fail(fmt::format("Failed to copy plugin files to staging: {}", removed.error()));
    }
  }

  // The library always lives under the canonical name.
  const fs::path c = s / kCanonicalLibrary;
  const fs::path b = s / package.manifest.binary.name;
  if (exists_no_follow(b) && b != c && !same_path(b, c)) {
    if (exists_no_follow(c)) {
      if (auto removed = remove_path(c); !removed)
        return fail(fmt::format("Failed to remove existing canonical binary: {}", removed.error()));
    }
    if (auto moved = rename_path(b, c); !moved) {
      fs::copy_file(b, c, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(fmt::format("Failed to copy canonical binary: {} ({})", ec.message(), moved.error()));
      if (auto removed = remove_path(b); !removed)
        return fail(fmt::format("Failed to remove source binary: {}", removed.error()));
    }
  }
  const std::string_view ext = library_extension(host_platform().platform);
  if (auto entries = list_dir_paths(s)) {
    std::size_t libraries = 0;
    for (const auto& e : *entries)
      if (utf8_extension(e) == ext) ++libraries;
    if (libraries >= 2)
      return fail(fmt::format("Multiple {} libraries in plugin bundle — expected single canonical {}", ext,
                              kCanonicalLibrary));
  }
  if (!exists_no_follow(c)) return fail(fmt::format("Canonical binary {} not found after install", kCanonicalLibrary));
  VORN_TRY_VOID(write_package_entries(s));

  // What the old payload's plugin created itself travels to the new one;
  // what the new package ships wins.
  if (had_live) {
    const auto owned = owned_names(d);
    VORN_TRY(const auto entries, list_dir_paths(d));
    for (const auto& entry : entries) {
      const std::string name = lossy_name(entry);
      if (is_reserved(name) || owned.contains(name)) continue;
      const fs::path dest = s / entry.filename();
      if (exists_no_follow(dest)) continue;
      Result<void, std::string> carried;
      if (is_dir_no_follow(entry)) {
        carried = copy_dir_recursive(entry, dest);
      } else if (fs::is_symlink(fs::symlink_status(entry, ec))) {
        fs::copy_symlink(entry, dest, ec);
        if (ec) carried = fail(ec.message());
      } else {
        fs::copy_file(entry, dest, ec);
        if (ec) carried = fail(ec.message());
      }
      if (!carried)
        return fail(fmt::format("Failed to carry forward {} → {}: {}", entry.string(), dest.string(), carried.error()));
    }
  }

  // A library an older package installed under its own name, carried
  // forward above, must not stay beside the canonical one.
  if (auto entries = list_dir_paths(s)) {
    for (const auto& e : *entries) {
      const std::string name = e.filename().native();
      if (utf8_extension(e) != ext || name == kCanonicalLibrary || !name.starts_with("lib")) continue;
      if (auto removed = remove_path(e); !removed)
        return fail(fmt::format("Failed to remove leftover plugin binary {}: {}", e.string(), removed.error()));
      kPackagingLog.info("Removed leftover plugin binary {} from staging", e.string());
    }
  }
  return {};
}

// After the live payload was archived to R and a later step failed: the
// archived payload becomes D again (a published new payload goes back to
// N first), so the directory never stays on the new version or empty.
void restore_archived(const fs::path& parent, const fs::path& d, const fs::path& n, const fs::path& r) {
  if (exists_no_follow(d)) {
    if (auto moved = rename_path(d, n); !moved) {
      kPackagingLog.error("failed to withdraw new payload after failed swap {}: {}", d.string(), moved.error());
      return;
    }
    sync_dir(parent);
  }
  if (auto moved = rename_path(r, d); !moved) {
    kPackagingLog.error("failed to restore archived payload after failed swap {}: {}", d.string(), moved.error());
    return;
  }
  sync_dir(parent);
  if (auto removed = remove_path(n); !removed)
    kPackagingLog.warn("failed to remove withdrawn payload {}: {}", n.string(), removed.error());
  sync_dir(parent);
}

// Moves D/".previous"/".previous" out of D as "<id>.drop"; where that
// rename fails, the payload is removed in place as before.
void set_aside_older_payload(const fs::path& d, const fs::path& dropped) {
  const fs::path older = d / kPrevious / kPrevious;
  // One that an earlier removal did not finish goes first.
  if (exists_no_follow(dropped)) (void)remove_path(dropped);
  auto moved = step_rename(SwapPoint::older_set_aside, older, dropped);
  if (moved) return;
  if (auto removed = remove_path(older); !removed)
    kPackagingLog.warn("failed to drop the payload before the previous one: {} ({})", removed.error(), moved.error());
}

}  // namespace

void set_swap_hook(SwapHook hook) { g_swap_hook.store(hook); }
void set_swap_fault(std::optional<SwapPoint> point) {
  g_swap_fault.store(point ? static_cast<int>(*point) + 1 : 0);
}

fs::path sibling_path(const fs::path& parent, std::string_view name, std::string_view suffix) {
  return parent / fmt::format("{}.{}", name, suffix);
}

Result<void, std::string> remove_path(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (ec) return fail(ec.message());
  return remove_tree(path);
}

void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Result<std::vector<fs::path>, std::string> list_dir_paths(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    out.push_back(it->path());
  }
  if (ec) return fail(ec.message());
  return out;
}

Result<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (!exists_no_follow(destination)) {
    fs::create_directory(destination, ec);
    if (ec) return fail(ec.message());
  }
  VORN_TRY(const auto entries, list_dir_paths(source));
  for (const auto& entry : entries) {
    const fs::path dest = destination / entry.filename();
    const auto st = fs::symlink_status(entry, ec);
    if (ec) return fail(ec.message());
    if (fs::is_directory(st)) {
      VORN_TRY_VOID(copy_dir_recursive(entry, dest));
    } else if (fs::is_symlink(st)) {
      // A link stays a link: following it would copy in whatever it names,
      // inside the plugin directory or out of it.
      fs::copy_symlink(entry, dest, ec);
    } else {
      fs::copy_file(entry, dest, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) return fail(ec.message());
  }
  return {};
}

Result<fs::path, std::string> stage_and_swap_install(const ExtractedPackage& package, const fs::path& plugins_dir) {
  const std::string& id = package.manifest.id;
  const fs::path d = plugins_dir / id;
  const fs::path s = d / kStaging;
  (void)finish_interrupted_swap(plugins_dir, id);
  // A first install has no live payload; creating S makes D only as its
  // parent, and that empty D goes again once S is lifted out.
  const bool had_live = is_dir_no_follow(d);
  VORN_TRY_VOID(build_staging(package, d, s, had_live));

  const fs::path parent = d.parent_path();
  if (parent.empty()) return fail(fmt::format("Install dir has no parent (cannot swap): {}", d.string()));
  const std::string name = d.filename().native();
  if (name.empty()) return fail(fmt::format("Install dir has no name: {}", d.string()));
  const fs::path n = sibling_path(parent, name, "next");
  const fs::path r = sibling_path(parent, name, "prev");

  // The renames below are flushed once, after the last one. A journalled
  // file system commits them in the order they were made, so a power cut
  // leaves the first few of them done, and finish_interrupted_swap takes
  // each such state to the old payload (before the archive) or to the new
  // one (after it): a flush between two renames would not change where the
  // repair ends. The last flush makes the outcome durable before the caller
  // records it in the store and the update journal.
  if (exists_no_follow(n)) VORN_TRY_VOID(step_remove(SwapPoint::next_cleared, n));
  if (auto moved = step_rename(SwapPoint::staging_lifted, s, n); !moved)
    return fail(fmt::format("Failed to lift staging to {} : {}", n.string(), moved.error()));
  if (!had_live) {
    std::error_code ec;
    fs::remove(d, ec);  // the empty parent S was created in
  }
  if (exists_no_follow(r)) VORN_TRY_VOID(step_remove(SwapPoint::prev_cleared, r));

  bool archived = false;
  // From here on a failure puts the archived payload back before returning.
  // The payload before the previous one is dropped only once the previous
  // one is nested, so a restore brings back the old payload whole.
  auto swapped = [&]() -> Result<void, std::string> {
    if (exists_no_follow(d)) {
      if (exists_no_follow(d / kDiscardMark)) (void)step_remove(SwapPoint::discard_mark_cleared, d / kDiscardMark);
      if (auto moved = step_rename(SwapPoint::live_archived, d, r); !moved)
        return fail(fmt::format("Failed to archive live install {} → {}: {}", d.string(), r.string(), moved.error()));
      archived = true;
    }
    if (auto moved = step_rename(SwapPoint::published, n, d); !moved)
      return fail(fmt::format("Failed to publish new install {} → {}: {}", n.string(), d.string(), moved.error()));
    if (exists_no_follow(r)) {
      if (exists_no_follow(d / kPrevious)) VORN_TRY_VOID(step_remove(SwapPoint::previous_cleared, d / kPrevious));
      if (auto moved = step_rename(SwapPoint::previous_nested, r, d / kPrevious); !moved)
        return fail(fmt::format("Failed to nest previous payload at {}: {}", (d / kPrevious).string(), moved.error()));
    }
    sync_dir(parent);
    return {};
  }();
  if (!swapped) {
    if (archived) {
      restore_archived(parent, d, n, r);
    } else if (exists_no_follow(d) && exists_no_follow(n)) {
      (void)remove_path(n);  // D untouched: the lifted payload is dropped
      sync_dir(parent);
    }
    return fail(std::move(swapped).error());
  }
  // Only one previous payload survives. The one before it is set aside in
  // one rename and removed after the call (remove_dropped_payload), so the
  // removal of its files is not on the swap's path. Neither needs a flush:
  // whichever of them a power cut undoes, the next repair finishes.
  if (exists_no_follow(d / kPrevious / kPrevious)) set_aside_older_payload(d, sibling_path(parent, name, kDropped));
  if (exists_no_follow(s)) (void)step_remove(SwapPoint::staging_dropped, s);
  kPackagingLog.info("✅ Installed plugin '{}' v{} to: {}", id, package.manifest.version, d.string());
  return d;
}

Result<void, std::string> rollback_install(const fs::path& install_dir, RejectedPayload rejected) {
  const fs::path& d = install_dir;
  if (!has_previous_payload(d)) return fail(std::string("No previous version available to roll back to"));
  const fs::path parent = d.parent_path();
  if (parent.empty()) return fail(fmt::format("Install dir has no parent (cannot swap): {}", d.string()));
  const std::string name = d.filename().string();
  if (name.empty()) return fail(fmt::format("Install dir has no name: {}", d.string()));
  const fs::path r = sibling_path(parent, name, "prev");
  if (exists_no_follow(r)) VORN_TRY_VOID(step_remove(SwapPoint::rollback_prev_cleared, r));

  // The mark travels with the rejected payload, so a repair after a crash
  // knows R is to be discarded, not restored.
  const fs::path mark = d / kDiscardMark;
  {
    const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      return fail(fmt::format("Failed to stamp rollback discard mark at {}: {}", mark.string(),
                              std::error_code(errno, std::generic_category()).message()));
    }
    ::close(fd);
  }
  flush_file(mark);
  sync_dir(d);
  reached(SwapPoint::rollback_marked);

  if (auto moved = step_rename(SwapPoint::rollback_archived, d, r); !moved) {
    std::error_code ignored;
    fs::remove(mark, ignored);
    return fail(fmt::format("Failed to archive live install {} → {}: {}", d.string(), r.string(), moved.error()));
  }
  sync_dir(parent);
  const fs::path restored = r / kPrevious;
  if (auto moved = step_rename(SwapPoint::rollback_restored, restored, d); !moved) {
    return fail(fmt::format("Failed to restore previous payload {} → {}: {}", restored.string(), d.string(),
                            moved.error()));
  }
  sync_dir(parent);
  if (exists_no_follow(d / kPrevious)) VORN_TRY_VOID(step_remove(SwapPoint::rollback_previous_dropped, d / kPrevious));
  if (exists_no_follow(r / kStaging)) {
    if (auto moved = step_rename(SwapPoint::rollback_staging_kept, r / kStaging, d / kStaging); !moved) {
      kPackagingLog.warn("failed to preserve in-progress staging after rollback; restore already landed error={}",
                moved.error());
    }
  }
  if (rejected == RejectedPayload::keep) {
    kPackagingLog.info("↩️ Rolled back plugin at {} (replaced payload kept until the restored one starts)", d.string());
    return {};
  }
  if (auto removed = step_remove(SwapPoint::rollback_discarded, r); !removed) {
    kPackagingLog.warn("failed to unlink archived rollback tree; restore already landed error={}", removed.error());
  }
  sync_dir(parent);
  kPackagingLog.info("↩️ Rolled back plugin at {}", d.string());
  return {};
}

namespace {
// "<id>.prev" beside the install directory D.
Result<fs::path, std::string> rejected_payload_path(const fs::path& d) {
  if (d.parent_path().empty() || d.filename().empty())
    return fail(fmt::format("Install dir has no parent (cannot swap): {}", d.string()));
  return sibling_path(d.parent_path(), d.filename().string(), "prev");
}
}  // namespace

Result<void, std::string> discard_rejected_payload(const fs::path& install_dir) {
  auto r = rejected_payload_path(install_dir);
  if (!r) return fail(std::move(r).error());
  if (!exists_no_follow(*r)) return {};
  VORN_TRY_VOID(remove_path(*r));
  sync_dir(install_dir.parent_path());
  return {};
}

Result<void, std::string> reinstate_rejected_payload(const fs::path& install_dir) {
  const fs::path& d = install_dir;
  auto found = rejected_payload_path(d);
  if (!found) return fail(std::move(found).error());
  const fs::path r = *found;
  const fs::path parent = d.parent_path();
  if (!is_dir_no_follow(r) || !is_dir_no_follow(d) || exists_no_follow(r / kPrevious))
    return fail(fmt::format("No rolled-back payload to reinstate at {}", r.string()));
  // Unmarked first: a repair from here on keeps R (nested into D, or as D).
  if (exists_no_follow(r / kDiscardMark)) VORN_TRY_VOID(remove_path(r / kDiscardMark));
  sync_dir(r);
  if (auto moved = rename_path(d, r / kPrevious); !moved)
    return fail(fmt::format("Failed to set restored payload {} aside: {}", d.string(), moved.error()));
  sync_dir(parent);
  if (auto moved = rename_path(r, d); !moved)
    return fail(fmt::format("Failed to reinstate {} → {}: {}", r.string(), d.string(), moved.error()));
  sync_dir(parent);
  kPackagingLog.info("↪️ Reinstated the replaced payload at {}", d.string());
  return {};
}

Result<void, std::string> finish_interrupted_swap(const fs::path& plugins_dir, std::string_view plugin_id) {
  const fs::path d = plugins_dir / plugin_id;
  const fs::path n = sibling_path(plugins_dir, plugin_id, "next");
  const fs::path r = sibling_path(plugins_dir, plugin_id, "prev");

  if (!exists_no_follow(d)) {
    if (exists_no_follow(n)) {
      if (auto moved = rename_path(n, d); !moved) {
        return fail(fmt::format("Failed to finish crashed swap {}.next → {}: {}", plugin_id, plugin_id, moved.error()));
      }
      sync_dir(plugins_dir);
    } else if (exists_no_follow(r) && !exists_no_follow(r / kDiscardMark)) {
      if (auto moved = rename_path(r, d); !moved) {
        return fail(fmt::format("Failed to restore {}.prev after crashed swap: {}", plugin_id, moved.error()));
      }
      sync_dir(plugins_dir);
    } else if (exists_no_follow(r)) {
      // A rollback archived the live payload but had not restored the
      // previous one yet: finish it.
      if (exists_no_follow(r / ".previous")) {
        if (auto moved = rename_path(r / ".previous", d); !moved) {
          return fail(fmt::format("Failed to restore previous payload from discarded {}.prev: {}", plugin_id,
                                  moved.error()));
        }
        sync_dir(plugins_dir);
      }
      (void)remove_path(r);
      sync_dir(plugins_dir);
    }
  }

  if (exists_no_follow(d) && exists_no_follow(r)) {
    if (exists_no_follow(r / kDiscardMark)) {
      kPackagingLog.warn("discarding leftover {}.prev marked as a rejected rollback payload plugin_id={}", plugin_id,
                plugin_id);
      VORN_TRY_VOID(remove_path(r));
      sync_dir(plugins_dir);
    } else if (exists_no_follow(d / ".previous")) {
      VORN_TRY_VOID(remove_path(r));
      sync_dir(plugins_dir);
    } else {
      // An install killed after archiving D but before it dropped the
      // payload before that: only one previous payload survives.
      if (exists_no_follow(r / kPrevious)) VORN_TRY_VOID(remove_path(r / kPrevious));
      if (auto moved = rename_path(r, d / kPrevious); !moved) {
        return fail(fmt::format("Failed to nest leftover {}.prev into .previous: {}", plugin_id, moved.error()));
      }
      sync_dir(plugins_dir);
    }
  }

  if (exists_no_follow(d) && exists_no_follow(n)) {
    kPackagingLog.warn("discarding leftover {}.next after live install was published plugin_id={}", plugin_id, plugin_id);
    VORN_TRY_VOID(remove_path(n));
    sync_dir(plugins_dir);
  }
  // An install stopped between nesting the previous payload and setting
  // the one before it aside.
  if (exists_no_follow(d / kPrevious / kPrevious)) {
    VORN_TRY_VOID(remove_path(d / kPrevious / kPrevious));
    sync_dir(d / kPrevious);
  }
  // A payload set aside whose removal did not happen or did not finish.
  return remove_dropped_payload(plugins_dir, plugin_id);
}

Result<void, std::string> remove_dropped_payload(const fs::path& plugins_dir, std::string_view plugin_id) {
  const fs::path dropped = sibling_path(plugins_dir, plugin_id, kDropped);
  if (!exists_no_follow(dropped)) return {};
  return remove_path(dropped);
}

// ---- Extraction ----------------------------------------------------------

namespace {

constexpr std::string_view kFolderPrefix = "vorn-plugin-";

using Fd = vorn::UniqueFd;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The components of a member name below the extraction root, ".." resolved;
// none when the name must be skipped (a NUL, absolute, or climbing out).
std::optional<std::vector<std::string>> target_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && is_separator(name.front())) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

// Opens (creating when missing) each of `parts` as a directory below
// `root`, never following a link.
Result<Fd, std::string> open_dirs(int root, const std::vector<std::string>& parts, std::size_t count) {
  Fd current(::dup(root));
  if (!current) return fail(errno_text(errno));
  for (std::size_t i = 0; i < count; ++i) {
    if (::mkdirat(current.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) return fail(errno_text(errno));
    Fd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(errno_text(errno));
    current = std::move(next);
  }
  return current;
}

Result<void, std::string> extract_members(PackageArchive& archive, int root) {
  const auto& members = archive.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const ArchiveMember& m = members[i];
    auto parts = target_components(m.name);
    if (!parts) {
      kPackagingLog.warn("skipping archive member outside the package root name={:?}", m.name);
      continue;
    }
    if (m.is_directory) {
      if (auto made = open_dirs(root, *parts, parts->size()); !made)
        return fail(fmt::format("Failed to create directory: {}", made.error()));
      continue;
    }
    if (parts->empty()) {
      kPackagingLog.warn("skipping archive member without a file name name={:?}", m.name);
      continue;
    }
    auto parent = open_dirs(root, *parts, parts->size() - 1);
    if (!parent) return fail(fmt::format("Failed to create parent directory: {}", parent.error()));
    Fd out(::openat(parent->get(), parts->back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return fail(fmt::format("Failed to create file: {}", errno_text(errno)));
    const int fd = out.get();
    auto copied = archive.read(i, [fd](std::span<const std::byte> piece) -> Result<void, std::string> {
      const int e = write_all(fd, std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
      if (e != 0) return fail(errno_text(e));
      return {};
    });
    if (!copied) {
      if (copied.error().plain) return fail(std::move(copied).error().text);
      return fail(fmt::format("Failed to extract file: {}", copied.error().text));
    }
  }
  return {};
}

// A regular file at the top of the folder (not a link, not a directory).
bool top_level_file(int root, const char* name) {
  struct stat st {};
  return ::fstatat(root, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool climbs_or_absolute(std::string_view name) {
  if (!name.empty() && is_separator(name.front())) return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

ExtractionFolder& ExtractionFolder::operator=(ExtractionFolder&& other) noexcept {
  if (this != &other) {
    ExtractionFolder gone(std::move(*this));
    path_ = std::exchange(other.path_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

ExtractionFolder::~ExtractionFolder() {
  if (path_.empty()) return;
  if (auto removed = remove_tree(path_); !removed)
    kPackagingLog.warn("failed to remove extraction folder {}: {}", path_.string(), removed.error());
}

namespace {

// A real directory (not a link) of this user that nobody else may enter.
bool private_directory_of_user(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// The user's runtime folder, when XDG_RUNTIME_DIR names a private directory
// of this user: nobody else can make a name there.
std::optional<fs::path> user_runtime_folder() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run == nullptr || run[0] != '/' || !private_directory_of_user(run)) return std::nullopt;
  return fs::path(run);
}

constexpr std::string_view kRuntimeParentName = "vorn-plugin-temp";

fs::path shared_temp_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
}

// Parents in the shared temporary folder: "vorn-<uid>-XXXXXX" (random, one
// per process), and "vorn-<uid>" of older versions (fixed, so another user
// could take the name first).
std::string shared_parent_name() { return fmt::format("vorn-{}", ::getuid()); }

bool shared_parent_candidate(std::string_view name) {
  const std::string fixed = shared_parent_name();
  if (!name.starts_with(fixed)) return false;
  return name.size() == fixed.size() || (name.size() == fixed.size() + 7 && name[fixed.size()] == '-');
}

// The random parent this process made in the shared temporary folder, held
// locked for the process's life: the start-up clean-up of another process
// removes a dead run's parent only when it can take that lock.
struct SharedParent {
  std::mutex mutex;
  fs::path path;
  Fd lock;
};

SharedParent& shared_parent() {
  static auto* made = new SharedParent();  // never destroyed: used up to exit
  return *made;
}

// A folder opened for its lock; never a link.
Fd open_folder(const fs::path& dir) {
  return Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

Result<fs::path, std::string> extraction_parent() {
  if (auto run = user_runtime_folder()) {
    const fs::path dir = *run / kRuntimeParentName;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(fmt::format("Failed to create temp directory: {}", errno_text(errno)));
    if (!private_directory_of_user(dir))
      return fail(
          fmt::format("Refusing to use temporary folder {}: not a private directory of this user", dir.string()));
    return dir;
  }
  // No runtime folder: a name nobody can take first, made with a random
  // part and kept for the process.
  SharedParent& made = shared_parent();
  std::lock_guard lock(made.mutex);
  if (!made.path.empty() && private_directory_of_user(made.path))
    return made.path;
  std::string name = (shared_temp_folder() / (shared_parent_name() + "-XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr)
    return fail(fmt::format("Failed to create temp directory: {}", errno_text(errno)));
  Fd held = open_folder(name);
  if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0 || !private_directory_of_user(name))
    return fail(fmt::format("Refusing to use temporary folder {}: not a private directory of this user", name));
  made.path = name;
  made.lock = std::move(held);
  return made.path;
}

namespace {

void remove_leftovers_in(const fs::path& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().native().starts_with(kFolderPrefix)) continue;
    // A folder another running process extracts into is locked by it; the
    // lock is held here until the folder is gone.
    Fd lock = open_folder(it->path());
    if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    if (auto removed = remove_path(it->path()); !removed) {
      kPackagingLog.warn("failed to remove leftover extraction folder {}: {}", it->path().string(), removed.error());
    } else {
      kPackagingLog.info("🧹 Removed leftover extraction folder {}", it->path().string());
    }
  }
}

}  // namespace

void remove_leftover_extraction_folders() {
  if (auto run = user_runtime_folder(); run && private_directory_of_user(*run / kRuntimeParentName))
    remove_leftovers_in(*run / kRuntimeParentName);
  // Earlier runs' parents in the shared temporary folder; one that is not
  // this user's private directory is none of ours and left alone.
  const fs::path shared = shared_temp_folder();
  std::error_code ec;
  for (fs::directory_iterator it(shared, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (!shared_parent_candidate(dir.filename().native()) || !private_directory_of_user(dir)) continue;
    remove_leftovers_in(dir);
    // A random parent of a run that is over (nobody holds its lock) goes
    // whole: what that run saved or half downloaded there can serve no one
    // else, since every run makes a parent of its own.
    if (dir.filename().native() == shared_parent_name()) continue;
    Fd lock = open_folder(dir);
    if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      if (auto removed = remove_tree(dir); !removed)
        kPackagingLog.warn("failed to remove an earlier run's temporary folder: {}", removed.error());
    }
  }
}

std::string package_stem(const fs::path& package) {
  std::string stem = package.filename().stem().native();
  if (!utf8::is_valid(stem)) return "unknown";
  // Room in one file name for the prefix and the random suffix.
  constexpr std::size_t kMaxStem = 200;
  if (stem.size() > kMaxStem) {
    std::size_t cut = kMaxStem;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem;
}

bool is_package_extension(const fs::path& path) {
  const std::string ext = path.extension().native();
  return ext == ".vpz" || ext == ".zip";
}

std::string_view library_extension(std::string_view platform) {
  if (platform == "linux" || platform == "android") return "so";
  if (platform == "macos" || platform == "ios") return "dylib";
  if (platform == "windows") return "dll";
  vorn::panic(fmt::format("Unknown platform: {}", platform));
}

Result<void, std::string> check_platform(const PluginManifest& manifest) {
  const HostPlatform host = host_platform();
  if (manifest.platform != host.key)
    return fail(fmt::format("Platform mismatch: Package is for '{}' but current platform is '{}'", manifest.platform,
                            host.key));
  return {};
}

Result<void, std::string> validate_manifest(const ExtractedPackage& package) {
  const PluginManifest& m = package.manifest;
  if (m.id.empty()) return fail(std::string("Invalid manifest: missing plugin id"));
  if (m.version.empty()) return fail(std::string("Invalid manifest: missing version"));
  VORN_TRY_VOID(validate_plugin_id(m.id));
  const auto not_found = [&] { return fail(fmt::format("Binary file not found: {}", package.binary_path.string())); };
  if (climbs_or_absolute(m.binary.name)) return not_found();
  struct stat st {};
  if (::stat(package.binary_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
  return {};
}

Result<ExtractedPackage, std::string> extract_package(const fs::path& package, bool check_platform_flag,
                                                      const PackageLimits& limits) {
  VORN_TRY(const fs::path parent, extraction_parent());
  VORN_TRY(auto archive, PackageArchive::open(package, limits));
  return extract_package(archive, package, check_platform_flag);
}

namespace {

// A fresh folder for one extraction, locked. Another process's start-up
// clean-up can take it between its creation and the lock: then it is gone,
// or no longer the folder at its path, and another one is made.
Result<ExtractionFolder, std::string> create_extraction_folder(const fs::path& parent, const std::string& stem) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string pattern = (parent / fmt::format("{}{}-XXXXXX", kFolderPrefix, stem)).native();
    if (::mkdtemp(pattern.data()) == nullptr)
      return fail(fmt::format("Failed to create temp directory: {}", errno_text(errno)));
    Fd lock = open_folder(pattern);
    if (!lock && errno == ENOENT) continue;
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0)
      return fail(fmt::format("Failed to create temp directory: {}", errno_text(errno)));
    struct stat held {}, named {};
    if (::fstat(lock.get(), &held) == 0 && ::lstat(pattern.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return ExtractionFolder(fs::path(pattern), std::move(lock));
  }
  return fail(std::string("Failed to create temp directory: removed by another process as it was made"));
}

}  // namespace

Result<ExtractedPackage, std::string> extract_package(PackageArchive& archive, const fs::path& package,
                                                      bool check_platform_flag) {
  VORN_TRY(const fs::path parent, extraction_parent());
  ExtractedPackage out;
  VORN_TRY(out.folder, create_extraction_folder(parent, package_stem(package)));
  out.extract_dir = out.folder.path();

  archive.restart_uncompressed_count();
  const int root = out.folder.fd();
  VORN_TRY_VOID(extract_members(archive, root));

  if (!top_level_file(root, "manifest.json")) return fail(std::string("Missing manifest.json in .vpz package"));
  std::string error;
  auto text = read_file_text(out.extract_dir / "manifest.json", &error);
  if (!text) return fail(fmt::format("Failed to read manifest: {}", error));
  auto manifest = json::from_text<PluginManifest>(*text);
  if (!manifest) return fail(fmt::format("Failed to parse manifest: {}", manifest.error().message()));
  out.manifest = std::move(*manifest);

  if (top_level_file(root, "signature.json")) {
    auto sig_text = read_file_text(out.extract_dir / "signature.json", &error);
    if (!sig_text) return fail(fmt::format("Failed to read signature: {}", error));
    auto sig = json::from_text<SignatureInfo>(*sig_text);
    if (!sig) return fail(fmt::format("Failed to parse signature: {}", sig.error().message()));
    out.signature = std::move(*sig);
  }
  out.binary_path = out.extract_dir / out.manifest.binary.name;
  VORN_TRY_VOID(validate_manifest(out));
  if (check_platform_flag) VORN_TRY_VOID(check_platform(out.manifest));
  return out;
}

Result<ExtractedPackage, std::string> extract_package_checked(const fs::path& package) {
  auto extracted = extract_package(package, true);
  if (extracted) return extracted;
  if (auto mismatch = commands::install::platform_mismatch_from_text(extracted.error()))
    return fail(commands::install::install_error_to_json(std::move(*mismatch)));
  return extracted;
}

Result<std::optional<std::string>, std::string> read_archive_text(PackageArchive& archive, std::string_view name) {
  const auto index = archive.find(name);
  if (!index) return std::optional<std::string>();
  std::string text;
  auto read = archive.read(*index, [&text](std::span<const std::byte> piece) -> Result<void, std::string> {
    text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  });
  if (!read) {
    if (read.error().plain) return fail(std::move(read).error().text);
    return fail(fmt::format("Failed to read '{}': {}", name, read.error().text));
  }
  if (!utf8::is_valid(text)) return fail(fmt::format("Failed to read '{}': stream did not contain valid UTF-8", name));
  return std::optional<std::string>(std::move(text));
}

Result<PackageManifest, std::string> read_package_manifest(const fs::path& package, const PackageLimits& limits) {
  VORN_TRY(auto archive, PackageArchive::open(package, limits));
  VORN_TRY(auto text, read_archive_text(archive, "manifest.json"));
  if (!text) return fail(std::string("Missing manifest.json in .vpz package"));
  auto manifest = json::from_text<PluginManifest>(*text);
  if (!manifest) return fail(fmt::format("Failed to parse manifest: {}", manifest.error().message()));
  if (manifest->id.empty()) return fail(std::string("Invalid manifest: missing plugin id"));
  if (manifest->version.empty()) return fail(std::string("Invalid manifest: missing version"));
  PackageManifest out{std::move(*manifest), std::nullopt};
  VORN_TRY(auto sig_text, read_archive_text(archive, "signature.json"));
  if (sig_text) {
    auto sig = json::from_text<SignatureInfo>(*sig_text);
    if (!sig) return fail(fmt::format("Failed to parse signature: {}", sig.error().message()));
    out.signature = std::move(*sig);
  }
  return out;
}

}  // namespace vorn::plugins::packaging
