#pragma once
// Installs of a package file (module `plugins::commands::install::manual`,
// log target "Vorn::plugins::commands::install::manual"): the commands
// `install_plugin_from_path` and `hotload_plugin`, and the core every
// install command shares: a package file is extracted, checked and handed
// to the update transaction.
//
// The extraction and the digest check run on the runtime's blocking pool;
// the gates and the transaction on the calling task. No lock is held by
// this module; the transaction takes its own.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <vorn/base/result.hpp>
#include <vorn/runtime/awaitable.hpp>

#include "install/commands/errors.hpp"
#include "plugin_store/manifest.hpp"
#include "plugin_store/plugin_store.hpp"
#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins::commands::install {

/// One install of a package file.
struct PackageInstall {
  std::filesystem::path package;
  /// The "plugins" folder, already created.
  std::filesystem::path plugins_dir;
  std::shared_ptr<PluginStoreMutex> store;
  std::shared_ptr<registry::SharedPluginRegistry> registry;
  std::shared_ptr<shell::AppHandle> app;
  bool approved_permissions = false;
  /// `marketplace`: the package must carry a "sha256" digest record that it
  /// matches. Any other source: extracted with the platform check turned
  /// into the "platform-mismatch" JSON text, no digest required.
  PluginSource source = PluginSource::manual;
  /// Called with the manifest once every check passed, right before the
  /// transaction starts (a command's own log line).
  std::function<void(const PluginManifest&)> before_transaction;
};

/// Why a package was not installed, by the step that ended the install.
struct PackageInstallFailure {
  enum class Step {
    extraction,   // `text`: the extraction's error text
    refusal,      // `error`: the digest check's or a gate's refusal
    transaction,  // `text`: the update transaction's error text
  };
  Step step = Step::extraction;
  std::string text;
  InstallError error;
};

/// Extraction (with the platform check), for a marketplace package its
/// digest record, the version gate with the running application's version,
/// the permission gate unless approved, then `run_update_transaction`.
/// Answers the installed plugin's id.
[[nodiscard]] rt::Awaitable<Result<std::string, PackageInstallFailure>> install_plugin_package(
    PackageInstall install);

/// The answer of a failed install from a path: the extraction's text as it
/// is (a platform refusal already is its JSON text), a refusal's JSON text,
/// the transaction's text through `normalize_install_error_text` (so a
/// coded JSON error passes unchanged).
[[nodiscard]] std::string path_install_error_text(PackageInstallFailure failure);

/// The command bodies. Failures are plain message texts or JSON texts of
/// `InstallError`; a coded JSON error of the transaction passes unchanged.
[[nodiscard]] rt::Awaitable<Result<std::nullptr_t, std::string>> install_plugin_from_path(
    std::shared_ptr<PluginStoreMutex> store, std::shared_ptr<registry::SharedPluginRegistry> registry,
    std::shared_ptr<shell::AppHandle> app, std::string plugin_path, bool approved_permissions);
[[nodiscard]] rt::Awaitable<Result<std::string, std::string>> hotload_plugin(
    std::shared_ptr<registry::SharedPluginRegistry> registry, std::shared_ptr<PluginStoreMutex> store,
    std::shared_ptr<shell::AppHandle> app, std::string plugin_path, bool approved_permissions);

}  // namespace vorn::plugins::commands::install
