#pragma once
// Plugin payloads on disk (module `plugins::packaging`, log target
// "Vorn::plugins::packaging"): making the kept previous payload live again,
// and repairing what a crash in the middle of such a change left behind.
//
// Every multi-step change is a sequence of single renames inside one parent
// folder, each followed by a flush of that folder, and every intermediate
// state is recognisable by its names on disk:
//   D = <plugins>/<id>          the live payload (with at most one ".previous")
//   R = <plugins>/<id>.prev     the payload being replaced or rejected
//   N = <plugins>/<id>.next     a new payload waiting to become D
//   D/".rollback-discard"       marks a payload a rollback rejected
// Blocking file work on the caller's thread; no lock is taken. Two of these
// operations must not run at once for one plugin: callers serialise them
// (the plugin's lifecycle lock, or the start before any plugin loads).

#include <filesystem>
#include <string>
#include <string_view>

#include <vorn/base/result.hpp>

namespace vorn::plugins::packaging {

/// Points inside rollback_install where crash-safety tests stop the
/// process; the hook runs after the named step has completed.
enum class RollbackPoint { after_archive, after_restore, after_discard };
using RollbackHook = void (*)(RollbackPoint);
/// Installs a process-wide hook (nullptr removes it). For tests only.
void set_rollback_hook(RollbackHook hook);

/// Makes D/".previous" the live payload and discards the current one
/// (through ".rollback-discard"). Errors: "No previous version available to
/// roll back to", "Install dir has no parent (cannot swap): <D>", ...
[[nodiscard]] Result<void, std::string> rollback_install(const std::filesystem::path& install_dir);

/// Completes or undoes a directory change of `plugin_id` under
/// `plugins_dir` that a crash interrupted (its "<id>.next" and "<id>.prev"
/// siblings). Nothing left over: success, nothing done.
[[nodiscard]] Result<void, std::string> finish_interrupted_swap(const std::filesystem::path& plugins_dir,
                                                                std::string_view plugin_id);

/// "<parent>/<name>.<suffix>".
[[nodiscard]] std::filesystem::path sibling_path(const std::filesystem::path& parent, std::string_view name,
                                                 std::string_view suffix);
/// Removes a tree, or a file; a symbolic link is removed as a link, never
/// followed (a linked developer plugin keeps its source tree).
[[nodiscard]] Result<void, std::string> remove_path(const std::filesystem::path& path);
/// Flushes a directory to disk; failures are ignored.
void sync_dir(const std::filesystem::path& dir);

}  // namespace vorn::plugins::packaging
