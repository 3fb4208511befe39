#pragma once
// The update transaction (module `plugins::update::transaction`, log target
// "Vorn::plugins::update::transaction"): every install and update of a
// native plugin, first install included, ends in run_update_transaction. It
// journals each step in the plugin store before the next one, tells the
// interface ("plugin:update_progress"), activates the new library, waits for
// the interface's surface report and undoes its own work when a step fails.
//
// Locks, in the order a run takes them: the update-lock table (only to find
// the plugin's entry), the plugin's update lock (the whole run; runs of one
// plugin go one after another in arrival order), then, never nested with
// each other, short sections of the registry lock and of the store mutex.
// The plugin's lifecycle lock is taken after the update lock and the first
// journal row, before the quiesce, and held until the run's result, undo
// included: a rollback, reload or unload of the same plugin (a user's or
// the automatic one) waits for the result instead of interleaving with the
// swap, the activation or the surface wait, and the run's unloads use the
// lock-holding forms. Only the registry lock and the store mutex are taken
// and released inside that span.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vorn/base/result.hpp>
#include <vorn/runtime/awaitable.hpp>
#include <vorn/runtime/limits.hpp>

#include "install/packaging.hpp"
#include "plugin_store/plugin_store.hpp"
#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins::update {

/// How long the transaction waits for the interface's surface report (the
/// interface itself is told 12,000 ms).
inline constexpr rt::Limit kSurfaceAckWait{"surface_ack_wait", std::chrono::milliseconds(15'000)};

/// One run's context.
struct UpdateTransaction {
  UpdateRecord record;
  std::shared_ptr<PluginStoreMutex> store;
  std::shared_ptr<registry::SharedPluginRegistry> registry;
  std::shared_ptr<shell::AppHandle> app;
  /// The live install directory once the new payload is on disk; decides
  /// the undo (revert when set, remount before).
  std::optional<std::filesystem::path> promoted_dir;
  /// A library of the plugin was loaded when the run quiesced it.
  bool was_loaded = false;
  /// The run has activated the new version: the only instance of the
  /// plugin its undo unloads.
  bool loaded_new = false;
  std::filesystem::path plugins_dir;
};

/// Installs or updates the package's plugin. Answers the plugin id when the
/// run ends applied, or staged for restart after activation; otherwise the
/// error text of the step that ended it (or of its undo). The payload that
/// the swap set aside ("<id>.drop") is removed beside the steps after it,
/// and is gone before the run answers.
[[nodiscard]] rt::Awaitable<Result<std::string, std::string>> run_update_transaction(
    std::filesystem::path plugins_dir, std::shared_ptr<const packaging::ExtractedPackage> package,
    std::shared_ptr<PluginStoreMutex> store, std::shared_ptr<registry::SharedPluginRegistry> registry,
    std::shared_ptr<shell::AppHandle> app, PluginSource source);

/// Sets the phase and persists the row, then sends the progress event
/// labelled `label`; a failed persist undoes the run with "failed to
/// persist the '<label>' journal row: <e>" and answers the undo's text.
[[nodiscard]] rt::Awaitable<Result<void, std::string>> advance_update_phase(UpdateTransaction& tx,
                                                                           UpdatePhase phase, std::string label);

/// Adds or replaces the store entry of the installed package (pending
/// restart until a load succeeds) and saves; "Failed to lock registry: <e>"
/// or the store's error.
[[nodiscard]] Result<void, std::string> register_installed_plugin(PluginStoreMutex& store,
                                                                  const PluginManifest& manifest,
                                                                  const std::filesystem::path& install_dir,
                                                                  PluginSource source);

// The undo, chosen by whether the new payload is live on disk.

/// revert_update when promoted, else remount_previous_binary; answers the
/// text the run returns.
[[nodiscard]] rt::Awaitable<std::string> fail_update_transaction(std::string error, UpdateTransaction& tx);
/// Unloads the new version, restores the previous payload and activates it.
[[nodiscard]] rt::Awaitable<std::string> revert_update(UpdateTransaction& tx, std::filesystem::path install_dir,
                                                       std::string error);
/// Activates again the version the run unloaded, if it unloaded one. A
/// directory that holds the new version (its swap could not be undone) is
/// refused.
[[nodiscard]] rt::Awaitable<std::string> remount_previous_binary(UpdateTransaction& tx, std::string error);
/// With the plugin's lifecycle lock held by the run: rolls the previous payload in and
/// syncs the store; the version now live ("unknown" when its manifest cannot
/// be read), or none when nothing was rolled back.
[[nodiscard]] rt::Awaitable<std::optional<std::string>> restore_previous_version(UpdateTransaction& tx,
                                                                                 std::filesystem::path install_dir);
/// Journals the remount's result; answers the progress label ("reverted"
/// or "failed").
[[nodiscard]] std::string_view record_remount_outcome(UpdateTransaction& tx, const Result<void, std::string>& remount,
                                                      const std::string& error);

}  // namespace vorn::plugins::update
