/*
 * Swaps installed plugin folders by renames that can be finished after a crash, and unpacks
 * packages into private temporary folders. For a live folder D the swaps use its siblings D.next
 * (N) and D.prev (R) and the nested D/.previous; rollback_install works by way of R, and
 * finish_interrupted_swap tells from what is on disk where a swap stopped. Extraction runs from
 * extraction_parent through extract_members to the manifest, the optional signature and
 * validate_manifest, and the returned ExtractionFolder owns the files. read_package_manifest reads
 * the same texts from the archive alone.
 */
#include "plugins/packaging.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <vorn/base/panic.hpp>
#include <vorn/base/syscall.hpp>
#include <vorn/base/utf8.hpp>
#include <vorn/log/log.hpp>

#include "plugins/commands/install/errors.hpp"
#include "plugins/installed_payload.hpp"
#include "plugins/plugin_id.hpp"

namespace vorn::plugins::packaging {

namespace fs = std::filesystem;

namespace {
const vorn::log::Logger kPackagingLog("Vorn::plugins::packaging");
// An empty file inside a payload that a rollback rejected. finish_interrupted_swap deletes an R
// that holds it and restores or keeps one that does not.
constexpr std::string_view kDiscardMark = ".rollback-discard";

// Called at the fixed points of rollback_install, after the directory sync of that step; null
// means no call.
std::atomic<RollbackHook> g_rollback_hook{nullptr};
void reached(RollbackPoint point) {
  if (auto hook = g_rollback_hook.load()) hook(point);
}

// Looks at the path itself, so a dangling link counts as present and is still cleared away before
// a rename.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Renaming a directory onto one that is not empty fails, so callers clear the target or check that
// it is absent first.
Result<void, std::string> rename_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(ec.message());
  return {};
}

// Best effort: a failed open or sync is not reported, and the caller carries on.
void flush_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}
}  // namespace

void set_rollback_hook(RollbackHook hook) { g_rollback_hook.store(hook); }

// Being in the same parent keeps the swap a plain rename: "demo" with "prev" gives "demo.prev"
// beside "demo".
fs::path sibling_path(const fs::path& parent, std::string_view name, std::string_view suffix) {
  return parent / fmt::format("{}.{}", name, suffix);
}

// A link is removed itself and its target is left alone. Callers make sure that the path exists,
// because a missing one can come back as an error.
Result<void, std::string> remove_path(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec) return fail(ec.message());
  if (fs::is_directory(st)) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  if (ec) return fail(ec.message());
  return {};
}

// Syncing the directory that holds the names makes a rename in it last through a power loss. Like
// flush_file it reports nothing on failure.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Result<void, std::string> rollback_install(const fs::path& install_dir) {
  const fs::path& d = install_dir;
  if (!has_previous_payload(d)) return fail(std::string("No previous version available to roll back to"));
  const fs::path parent = d.parent_path();
  if (parent.empty()) return fail(fmt::format("Install dir has no parent (cannot swap): {}", d.string()));
  const std::string name = d.filename().string();
  if (name.empty()) return fail(fmt::format("Install dir has no name: {}", d.string()));
  const fs::path r = sibling_path(parent, name, "prev");
  // An R left from an earlier swap would make the archiving rename below fail.
  if (exists_no_follow(r)) VORN_TRY_VOID(remove_path(r));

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
  // The mark must be on disk before D is renamed. If R could appear without it, the repair would
  // take the rejected payload for a good one and restore it.
  flush_file(mark);
  sync_dir(d);

  // On failure D is still live, so the mark is taken out again; left inside, it would condemn this
  // payload the next time it is moved to R.
  if (auto moved = rename_path(d, r); !moved) {
    std::error_code ignored;
    fs::remove(mark, ignored);
    return fail(fmt::format("Failed to archive live install {} → {}: {}", d.string(), r.string(), moved.error()));
  }
  sync_dir(parent);
  reached(RollbackPoint::after_archive);
  const fs::path restored = r / ".previous";
  // If this fails there is no live folder, but R still holds both the mark and .previous, which is
  // the state that finish_interrupted_swap repairs.
  if (auto moved = rename_path(restored, d); !moved) {
    return fail(fmt::format("Failed to restore previous payload {} → {}: {}", restored.string(), d.string(),
                            moved.error()));
  }
  sync_dir(parent);
  reached(RollbackPoint::after_restore);
  // Only one older version is kept, so a .previous nested inside the restored payload is dropped.
  if (exists_no_follow(d / ".previous")) VORN_TRY_VOID(remove_path(d / ".previous"));
  // An update being staged sat inside the rejected tree and has to move to the new D before R is
  // deleted. From here on the rollback itself has succeeded, so failures are only logged.
  if (exists_no_follow(r / ".staging")) {
    if (auto moved = rename_path(r / ".staging", d / ".staging"); !moved) {
      kPackagingLog.warn("failed to preserve in-progress staging after rollback; restore already landed error={}",
                moved.error());
    }
  }
  // An R that cannot be removed now still carries the mark, so a later finish_interrupted_swap
  // discards it.
  if (auto removed = remove_path(r); !removed) {
    kPackagingLog.warn("failed to unlink archived rollback tree; restore already landed error={}", removed.error());
  }
  sync_dir(parent);
  reached(RollbackPoint::after_discard);
  kPackagingLog.info("↩️ Rolled back plugin at {}", d.string());
  return {};
}

// Repairs one plugin from which of D, N and R exist. The first part gets a live D back, and the
// later parts then tidy what is left beside it. For example, with N and R but no D, N becomes D
// and R becomes D/.previous. With only D present nothing changes, so it can be run at every start.
Result<void, std::string> finish_interrupted_swap(const fs::path& plugins_dir, std::string_view plugin_id) {
  const fs::path d = plugins_dir / plugin_id;
  const fs::path n = sibling_path(plugins_dir, plugin_id, "next");
  const fs::path r = sibling_path(plugins_dir, plugin_id, "prev");

  if (!exists_no_follow(d)) {
    // N is preferred to R: moving it into place completes the swap, while R stays available as the
    // previous version.
    if (exists_no_follow(n)) {
      if (auto moved = rename_path(n, d); !moved) {
        return fail(fmt::format("Failed to finish crashed swap {}.next → {}: {}", plugin_id, plugin_id, moved.error()));
      }
      sync_dir(plugins_dir);
    } else if (exists_no_follow(r) && !exists_no_follow(r / kDiscardMark)) {
      // An unmarked R with no N is the former live payload, so putting it back undoes the swap.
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

  // Checked again from disk, because the part above may just have created D or used up R.
  if (exists_no_follow(d) && exists_no_follow(r)) {
    if (exists_no_follow(r / kDiscardMark)) {
      kPackagingLog.warn("discarding leftover {}.prev marked as a rejected rollback payload plugin_id={}", plugin_id,
                plugin_id);
      VORN_TRY_VOID(remove_path(r));
      sync_dir(plugins_dir);
    } else if (exists_no_follow(d / ".previous")) {
      // D already has a previous version, and R could not be renamed onto that folder while it has
      // contents, so R goes.
      VORN_TRY_VOID(remove_path(r));
      sync_dir(plugins_dir);
    } else {
      // Nesting R makes it the version that rollback_install can return to.
      if (auto moved = rename_path(r, d / ".previous"); !moved) {
        return fail(fmt::format("Failed to nest leftover {}.prev into .previous: {}", plugin_id, moved.error()));
      }
      sync_dir(plugins_dir);
    }
  }

  // D is in place by now, so N is not needed to finish the swap.
  if (exists_no_follow(d) && exists_no_follow(n)) {
    kPackagingLog.warn("discarding leftover {}.next after live install was published plugin_id={}", plugin_id, plugin_id);
    VORN_TRY_VOID(remove_path(n));
    sync_dir(plugins_dir);
  }
  return {};
}

// ---- Extraction ----------------------------------------------------------

namespace {

// extract_package names its folders with this prefix and remove_leftover_extraction_folders finds
// them by it, so both must use the same text.
constexpr std::string_view kFolderPrefix = "vorn-plugin-";

using Fd = vorn::UniqueFd;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The components of a member name below the extraction root, ".." resolved;
// none when the name must be skipped (a NUL, absolute, or climbing out).
std::optional<std::vector<std::string>> target_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && is_separator(name.front())) return std::nullopt;
  // A drive prefix such as "C:" counts as absolute on every platform.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Both slash kinds separate, and empty or "." parts are dropped: "a//./b\c" gives a, b, c. The
  // loop ends because the last part sets start to size + 1.
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      // "a/../b" gives just b, but "a/../../b" has nothing left to pop and the whole name is
      // refused.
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
  // Works on a duplicate, so the caller's root stays open while current moves down the tree. A
  // count of 0 returns the root itself.
  Fd current(::dup(root));
  if (!current) return fail(errno_text(errno));
  for (std::size_t i = 0; i < count; ++i) {
    // An existing entry is fine here, since members share parent folders. The open below then
    // decides: with O_DIRECTORY and O_NOFOLLOW it fails if the entry is a file or a link.
    if (::mkdirat(current.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) return fail(errno_text(errno));
    Fd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(errno_text(errno));
    current = std::move(next);
  }
  return current;
}

// Writes the members in archive order, each opened relative to the root descriptor. A name that
// target_components refuses is skipped with a warning, while a failed create, read or write ends
// the extraction; the files written so far are left to the folder's owner.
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
    // A file name such as "a/.." resolves to the root itself and leaves nothing to create.
    if (parts->empty()) {
      kPackagingLog.warn("skipping archive member without a file name name={:?}", m.name);
      continue;
    }
    auto parent = open_dirs(root, *parts, parts->size() - 1);
    if (!parent) return fail(fmt::format("Failed to create parent directory: {}", parent.error()));
    // O_EXCL makes a second member with the same resolved path an error instead of an overwrite,
    // so "x" followed by "./x" fails.
    Fd out(::openat(parent->get(), parts->back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return fail(fmt::format("Failed to create file: {}", errno_text(errno)));
    const int fd = out.get();
    auto copied = archive.read(i, [fd](std::span<const std::byte> piece) -> Result<void, std::string> {
      const int e = write_all(fd, std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
      if (e != 0) return fail(errno_text(e));
      return {};
    });
    if (!copied) {
      // A plain error is passed on word for word; others get the prefix.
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

// Stricter than target_components: one ".." part is enough, so "lib/../x.so" is refused although
// it stays inside the folder.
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
    // Takes over the old path, and deletes that folder at the end of this block, after the new
    // path has been stored. The other object is left with an empty path, so its destructor deletes
    // nothing.
    ExtractionFolder gone(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ExtractionFolder::~ExtractionFolder() {
  // An empty path means that this object owns no folder.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) kPackagingLog.warn("failed to remove extraction folder {}: {}", path_.string(), ec.message());
}

// For user 1000 without TMPDIR this is /tmp/vorn-1000. An empty TMPDIR counts as unset.
Result<fs::path, std::string> extraction_parent() {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
  const fs::path dir = base / fmt::format("vorn-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("Failed to create temp directory: {}", errno_text(errno)));
  struct stat st {};
  // Needed because mkdir accepts whatever already had that name. lstat does not follow a link, so
  // a link is refused, as is a folder of another user or one with any group or other permission,
  // such as 0750.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail(fmt::format("Refusing to use temporary folder {}: not a private directory of this user", dir.string()));
  return dir;
}

// Goes by the name prefix alone and cannot tell a leftover from a folder in use, so it must not
// run while an extraction is under way or its result is still held.
void remove_leftover_extraction_folders() {
  auto parent = extraction_parent();
  if (!parent) {
    kPackagingLog.warn("cannot clean extraction folders: {}", parent.error());
    return;
  }
  std::error_code ec;
  for (fs::directory_iterator it(*parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().native().starts_with(kFolderPrefix)) continue;
    if (auto removed = remove_path(it->path()); !removed) {
      kPackagingLog.warn("failed to remove leftover extraction folder {}: {}", it->path().string(), removed.error());
    } else {
      kPackagingLog.info("🧹 Removed leftover extraction folder {}", it->path().string());
    }
  }
}

// Gives the readable part of the folder name: "my.plugin.vpz" becomes "my.plugin", and a name that
// is not UTF-8 becomes "unknown".
std::string package_stem(const fs::path& package) {
  std::string stem = package.filename().stem().native();
  if (!utf8::is_valid(stem)) return "unknown";
  // Room in one file name for the prefix and the random suffix.
  constexpr std::size_t kMaxStem = 200;
  // The limit is in bytes: 12 for the prefix, 200 here and 7 for "-XXXXXX" make 219, below the
  // usual 255. The cut moves back to the start of a character, so a two-byte character at bytes
  // 199 and 200 is dropped whole and 199 bytes remain.
  if (stem.size() > kMaxStem) {
    std::size_t cut = kMaxStem;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem;
}

// The comparison is case-sensitive, so ".ZIP" is refused.
bool is_package_extension(const fs::path& path) {
  const std::string ext = path.extension().native();
  return ext == ".vpz" || ext == ".zip";
}

// Any other platform name panics, so check names from outside before passing them in.
std::string_view library_extension(std::string_view platform) {
  if (platform == "linux" || platform == "android") return "so";
  if (platform == "macos" || platform == "ios") return "dylib";
  if (platform == "windows") return "dll";
  vorn::panic(fmt::format("Unknown platform: {}", platform));
}

Result<void, std::string> check_platform(const PluginManifest& manifest) {
  const HostPlatform host = host_platform();
  // extract_package_checked hands this text to platform_mismatch_from_text to recognise the case,
  // so the wording must stay in step with that function.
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
  // Checked before the file is looked up, because joining an absolute name to the folder would
  // replace the folder altogether. It is reported in the same words as a missing file.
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

Result<ExtractedPackage, std::string> extract_package(PackageArchive& archive, const fs::path& package,
                                                      bool check_platform_flag) {
  VORN_TRY(const fs::path parent, extraction_parent());
  std::string pattern = (parent / fmt::format("{}{}-XXXXXX", kFolderPrefix, package_stem(package))).native();
  // mkdtemp replaces the six X in place and creates the folder for this user only, so pattern then
  // holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail(fmt::format("Failed to create temp directory: {}", errno_text(errno)));
  ExtractedPackage out;
  // From here the result owns the folder, so every failing return below also deletes it.
  out.folder = ExtractionFolder(fs::path(pattern));
  out.extract_dir = out.folder.path();

  archive.restart_uncompressed_count();
  Fd root(::open(out.extract_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail(fmt::format("Failed to create temp directory: {}", errno_text(errno)));
  VORN_TRY_VOID(extract_members(archive, root.get()));

  // Only a regular file at the top counts; a manifest.json in a subfolder or one that is a
  // directory is reported as missing.
  if (!top_level_file(root.get(), "manifest.json")) return fail(std::string("Missing manifest.json in .vpz package"));
  std::string error;
  auto text = read_file_text(out.extract_dir / "manifest.json", &error);
  if (!text) return fail(fmt::format("Failed to read manifest: {}", error));
  auto manifest = json::from_text<PluginManifest>(*text);
  if (!manifest) return fail(fmt::format("Failed to parse manifest: {}", manifest.error().message()));
  out.manifest = std::move(*manifest);

  // A package without a signature is accepted here and leaves the field unset, but a signature
  // file that is present must be readable and parse.
  if (top_level_file(root.get(), "signature.json")) {
    auto sig_text = read_file_text(out.extract_dir / "signature.json", &error);
    if (!sig_text) return fail(fmt::format("Failed to read signature: {}", error));
    auto sig = json::from_text<SignatureInfo>(*sig_text);
    if (!sig) return fail(fmt::format("Failed to parse signature: {}", sig.error().message()));
    out.signature = std::move(*sig);
  }
  // The name is not yet checked at this point; validate_manifest does that before the path is
  // returned to anyone.
  out.binary_path = out.extract_dir / out.manifest.binary.name;
  VORN_TRY_VOID(validate_manifest(out));
  // Comes last, so a malformed package for another platform is reported as malformed, not as a
  // mismatch.
  if (check_platform_flag) VORN_TRY_VOID(check_platform(out.manifest));
  return out;
}

Result<ExtractedPackage, std::string> extract_package_checked(const fs::path& package) {
  auto extracted = extract_package(package, true);
  if (extracted) return extracted;
  // A platform mismatch is returned as JSON text; other errors keep their plain text.
  if (auto mismatch = commands::install::platform_mismatch_from_text(extracted.error()))
    return fail(commands::install::install_error_to_json(std::move(*mismatch)));
  return extracted;
}

// A missing member is a success with no value, so the caller decides whether that is an error: the
// manifest is required, the signature is not.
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
  // Checked on the whole text, since a character may be split between two pieces.
  if (!utf8::is_valid(text)) return fail(fmt::format("Failed to read '{}': stream did not contain valid UTF-8", name));
  return std::optional<std::string>(std::move(text));
}

// Checks only that id and version are present. The form of the id, the binary and the platform are
// checked when the package is extracted.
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
