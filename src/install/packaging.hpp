#pragma once
// Plugin packages and payloads on disk (module `plugins::packaging`, log
// target "Vorn::plugins::packaging"): unpacking a ".vpz" package into a
// private extraction folder and checking its manifest; swapping a new
// payload into place with one kept previous payload, making the kept
// previous payload live again, and repairing what a crash in the middle of
// such a change left behind.
//
// Extraction never writes outside a folder it has just created for the
// call: the folder "vorn-plugin-{stem}-XXXXXX" inside the private parent
// (mode 0700: "$XDG_RUNTIME_DIR/vorn-plugin-temp" when XDG_RUNTIME_DIR is a
// private folder of this user, else "vorn-<uid>-XXXXXX" made with a random
// name in $TMPDIR or /tmp once per process, so no other user can take the
// name first), owned by the returned `ExtractedPackage` and removed when
// that is dropped. Every
// target is created with O_EXCL|O_NOFOLLOW below that folder, links in the
// archive become regular files holding their text, and member names that
// are absolute, hold a NUL or climb out with ".." ("\" counting as a
// separator) are skipped.
//
// Every multi-step change is a sequence of single renames inside the
// plugins folder, and every intermediate state is recognisable by its names
// on disk:
//   D = <plugins>/<id>          the live payload (with at most one ".previous")
//   R = <plugins>/<id>.prev     the payload being replaced or rejected
//   N = <plugins>/<id>.next     a new payload waiting to become D
//   <plugins>/<id>.drop         the payload before the previous one, set
//                               aside by a swap to be removed after it
//   D/".staging"                a new payload being built
//   D/".package-entries"        the top-level names the package delivered
//                               (JSON array), so the next update carries
//                               forward only what the plugin created
//   D/".rollback-discard"       marks a payload a rollback rejected
// Blocking file work on the caller's thread; no lock is taken. Two of these
// operations must not run at once for one plugin: callers serialise them
// (the plugin's lifecycle lock, or the start before any plugin loads).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vorn/base/result.hpp>
#include <vorn/base/syscall.hpp>

#include "plugin_store/manifest.hpp"
#include "install/package_archive.hpp"

namespace vorn::plugins::packaging {

/// A folder this process created for one extraction; removed with
/// everything in it when its owner is dropped. Move-only.
class ExtractionFolder {
 public:
  ExtractionFolder() = default;
  /// `lock` is the folder opened and locked (flock): while it is held, the
  /// start-up clean-up of another process leaves the folder alone.
  ExtractionFolder(std::filesystem::path path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  ExtractionFolder(ExtractionFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
  ExtractionFolder& operator=(ExtractionFolder&& other) noexcept;
  ExtractionFolder(const ExtractionFolder&) = delete;
  ExtractionFolder& operator=(const ExtractionFolder&) = delete;
  ~ExtractionFolder();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  /// The folder itself, open (and locked): the root that extraction writes
  /// below, so that it is the folder made, whatever its path later names.
  [[nodiscard]] int fd() const { return lock_.get(); }

 private:
  std::filesystem::path path_;
  UniqueFd lock_;
};

/// An unpacked package. Owns its extraction folder.
struct ExtractedPackage {
  PluginManifest manifest;
  std::filesystem::path extract_dir;
  std::filesystem::path binary_path;  // extract_dir / manifest.binary.name
  std::optional<SignatureInfo> signature;
  ExtractionFolder folder;
};

/// The private parent of extraction folders (see above), created when
/// missing; refused unless it is a real directory of this user with no
/// access for others: "Refusing to use temporary folder {}: not a private
/// directory of this user".
[[nodiscard]] Result<std::filesystem::path, std::string> extraction_parent();
/// Removes extraction folders a killed run left behind (at start, before
/// any extraction): in the runtime parent and in this user's private
/// parents in the shared temporary folder (the random ones of earlier runs,
/// removed once empty when their process is gone, and the fixed
/// "vorn-<uid>" of older versions). Failures are logged.
void remove_leftover_extraction_folders();

/// The stem used in the extraction folder's name: the file name without
/// its last extension (a name without a dot, or with only a leading one,
/// whole), "unknown" when that is not valid UTF-8.
[[nodiscard]] std::string package_stem(const std::filesystem::path& package);

/// True when the extension is exactly "vpz" or "zip".
[[nodiscard]] bool is_package_extension(const std::filesystem::path& path);
/// "so", "dylib" or "dll" by platform name; any other name stops the
/// process with "Unknown platform: {}".
[[nodiscard]] std::string_view library_extension(std::string_view platform);

/// Unpacks a package into a fresh extraction folder and checks its
/// manifest (`validate_manifest`, then `check_platform` when asked).
[[nodiscard]] Result<ExtractedPackage, std::string> extract_package(const std::filesystem::path& package,
                                                                    bool check_platform_flag,
                                                                    const PackageLimits& limits = {});
/// The same from a package already opened (its path names the folder).
[[nodiscard]] Result<ExtractedPackage, std::string> extract_package(PackageArchive& archive,
                                                                    const std::filesystem::path& package,
                                                                    bool check_platform_flag);
/// `extract_package` with the platform check; a platform refusal becomes
/// the "platform-mismatch" install error's JSON text, other texts pass.
[[nodiscard]] Result<ExtractedPackage, std::string> extract_package_checked(const std::filesystem::path& package);
/// id and version present, id a valid plugin id (so it cannot collide with
/// the swap's "<id>.next"/"<id>.prev" siblings), the library a regular file
/// inside the extraction folder.
[[nodiscard]] Result<void, std::string> validate_manifest(const ExtractedPackage& package);
[[nodiscard]] Result<void, std::string> check_platform(const PluginManifest& manifest);

struct PackageManifest {
  PluginManifest manifest;
  std::optional<SignatureInfo> signature;
};
/// The manifest and the digest record read straight out of the archive.
[[nodiscard]] Result<PackageManifest, std::string> read_package_manifest(const std::filesystem::path& package,
                                                                         const PackageLimits& limits = {});
/// The content of the member named exactly `name` as UTF-8 text; absent
/// when there is none.
[[nodiscard]] Result<std::optional<std::string>, std::string> read_archive_text(PackageArchive& archive,
                                                                                std::string_view name);

/// The steps of stage_and_swap_install and rollback_install that change the
/// disk (each rename, removal and marker write), for crash-safety tests.
enum class SwapPoint {
  // stage_and_swap_install
  staging_cleaned,       // a leftover D/".staging" removed
  next_cleared,          // a leftover "<id>.next" removed
  staging_lifted,        // D/".staging" renamed to "<id>.next"
  prev_cleared,          // a leftover "<id>.prev" removed
  discard_mark_cleared,  // D/".rollback-discard" removed
  live_archived,         // D renamed to "<id>.prev"
  published,             // "<id>.next" renamed to D
  previous_cleared,      // a D/".previous" left in the new payload removed
  previous_nested,       // "<id>.prev" renamed to D/".previous"
  older_set_aside,       // D/".previous"/".previous" renamed to "<id>.drop"
  staging_dropped,       // a D/".staging" left after the swap removed
  // rollback_install
  rollback_prev_cleared,    // a leftover "<id>.prev" removed
  rollback_marked,          // D/".rollback-discard" written
  rollback_archived,        // D renamed to "<id>.prev"
  rollback_restored,        // "<id>.prev"/".previous" renamed to D
  rollback_previous_dropped,  // a D/".previous" of the restored payload removed
  rollback_staging_kept,    // "<id>.prev"/".staging" renamed to D/".staging"
  rollback_discarded,       // "<id>.prev" removed
};
inline constexpr int kSwapPointCount = static_cast<int>(SwapPoint::rollback_discarded) + 1;
/// Runs after the named step has completed.
using SwapHook = void (*)(SwapPoint);
/// Installs a process-wide hook (nullptr removes it). For tests only.
void set_swap_hook(SwapHook hook);
/// Makes the rename or removal of the named step fail with "injected
/// fault" instead of running (none: no fault). For tests only.
void set_swap_fault(std::optional<SwapPoint> point);

/// Copies an ExtractedPackage into D/".staging", carries forward what the
/// old payload's plugin created, and swaps it in as D = <plugins>/<id>,
/// keeping the old payload as D/".previous". Returns D. The payload before
/// the old one is left as "<id>.drop" for remove_dropped_payload. When a
/// step fails after the live payload was archived, the old payload is put
/// back as D before the error is returned (unless that fails too).
[[nodiscard]] Result<std::filesystem::path, std::string> stage_and_swap_install(
    const ExtractedPackage& package, const std::filesystem::path& plugins_dir);

/// What a rollback does with the payload it replaces.
enum class RejectedPayload {
  discard,  // removed once the previous payload is live
  keep,     // kept aside as "<id>.prev" (marked for discarding) until the
            // caller settles it: discard_rejected_payload, or
            // reinstate_rejected_payload when the restored one does not start
};

/// Makes D/".previous" the live payload and discards the current one
/// (through ".rollback-discard"), or keeps it aside. Errors: "No previous
/// version available to roll back to", "Install dir has no parent (cannot
/// swap): <D>", ...
[[nodiscard]] Result<void, std::string> rollback_install(const std::filesystem::path& install_dir,
                                                         RejectedPayload rejected = RejectedPayload::discard);
/// Removes the payload a rollback kept aside (nothing kept: success).
[[nodiscard]] Result<void, std::string> discard_rejected_payload(const std::filesystem::path& install_dir);
/// Undoes a rollback that kept the rejected payload: it is live again as D,
/// with the payload the rollback restored back as D/".previous". Each step
/// leaves a state that finish_interrupted_swap completes without losing
/// either payload.
[[nodiscard]] Result<void, std::string> reinstate_rejected_payload(const std::filesystem::path& install_dir);

/// Completes or undoes a directory change of `plugin_id` under
/// `plugins_dir` that a crash interrupted (its "<id>.next" and "<id>.prev"
/// siblings), and removes a "<id>.drop" left over. Nothing left over:
/// success, nothing done.
[[nodiscard]] Result<void, std::string> finish_interrupted_swap(const std::filesystem::path& plugins_dir,
                                                                std::string_view plugin_id);
/// Removes the payload a swap set aside as "<id>.drop" (none: success).
/// For the caller of stage_and_swap_install once the call has returned,
/// before the next swap of the plugin.
[[nodiscard]] Result<void, std::string> remove_dropped_payload(const std::filesystem::path& plugins_dir,
                                                               std::string_view plugin_id);

/// Creates `destination` (one level) and copies `source` into it: folders
/// by recursion, symbolic links as links (never followed), other entries by
/// their content. Stops at the first failure.
[[nodiscard]] Result<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                           const std::filesystem::path& destination);
/// The paths of a directory's entries in listing order.
[[nodiscard]] Result<std::vector<std::filesystem::path>, std::string> list_dir_paths(
    const std::filesystem::path& dir);

/// "<parent>/<name>.<suffix>".
[[nodiscard]] std::filesystem::path sibling_path(const std::filesystem::path& parent, std::string_view name,
                                                 std::string_view suffix);
/// Removes a tree, or a file; a symbolic link is removed as a link, never
/// followed (a linked developer plugin keeps its source tree).
[[nodiscard]] Result<void, std::string> remove_path(const std::filesystem::path& path);
/// Flushes a directory to disk; failures are ignored.
void sync_dir(const std::filesystem::path& dir);

}  // namespace vorn::plugins::packaging
