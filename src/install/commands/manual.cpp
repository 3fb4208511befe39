/*
 * Installs a plugin from a package file on disk. The two path commands share install_from_path,
 * which prepares the plugins folder, checks the extension and then awaits install_plugin_package.
 * That core extracts on the blocking pool, applies the version and permission gates, and hands the
 * extracted package to the update transaction. A failure carries the step that ended the install,
 * and path_install_error_text uses that step to choose which field becomes the answer.
 */
#include "install/commands/manual.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include <vorn/log/log.hpp>
#include <vorn/runtime/runtime.hpp>
#include <vorn/shell/core/app_handle.hpp>

#include "install/commands/permissions.hpp"
#include "install/commands/version_gate.hpp"
#include "plugin_host/context.hpp"
#include "install/packaging.hpp"
#include "install/update/transaction.hpp"
#include "install/verification.hpp"

namespace vorn::plugins::commands::install {

namespace {

namespace fs = std::filesystem;
using Failure = PackageInstallFailure;

const vorn::log::Logger kManualLog("Vorn::plugins::commands::install::manual");

using Extracted = Result<std::shared_ptr<const packaging::ExtractedPackage>, Failure>;

// Fills only `error` and leaves `text` empty, so whoever reads a refusal has to take the message
// from `error`.
Failure refusal(InstallError error) { return Failure{Failure::Step::refusal, {}, std::move(error)}; }

// A marketplace package must match its own "sha256" digest record.
Result<void, Failure> check_marketplace_digest(const packaging::ExtractedPackage& package,
                                               const fs::path& file) {
  // The algorithm name is compared exactly, so a record spelled "SHA256" is refused just like a
  // missing one.
  if (!package.signature || package.signature->algorithm != "sha256")
    return vorn::fail(refusal(InstallError::with_message(
        InstallErrorCode::install, "Marketplace package is missing a valid SHA256 signature")));
  auto verified = verify_digest(file, package.signature->hash);
  if (!verified) return vorn::fail(refusal(InstallError::with_message(InstallErrorCode::install, verified.error())));
  // A completed check is not enough: verify_digest can succeed and still report a status other
  // than verified, which is refused here with its message.
  if (verified->status != VerificationStatus::verified)
    return vorn::fail(refusal(InstallError::with_message(
        InstallErrorCode::install, fmt::format("Marketplace signature verification failed: {}", verified->message))));
  return {};
}

// The blocking part: extraction and, for the marketplace, the digest.
Extracted extract_and_verify(const fs::path& file, PluginSource source) {
  const bool marketplace = source == PluginSource::marketplace;
  auto extracted = marketplace ? packaging::extract_package(file, true) : packaging::extract_package_checked(file);
  if (!extracted) return vorn::fail(Failure{Failure::Step::extraction, std::move(extracted.error()), {}});
  // The digest record comes out of the extraction, so this check can only follow it; a refusal
  // returns here and the package never reaches the transaction.
  if (marketplace) VORN_TRY_VOID(check_marketplace_digest(*extracted, file));
  return std::shared_ptr<const packaging::ExtractedPackage>(
      std::make_shared<packaging::ExtractedPackage>(std::move(*extracted)));
}

// Steps 2 to 4 of both commands: the plugins folder and the extension.
Result<fs::path, std::string> prepare_plugins_dir(shell::AppHandle& app, const std::string& plugin_path) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return vorn::fail(fmt::format("Failed to get app data directory: {}", data_dir.error()));
  fs::path dir = plugins::plugins_dir(*data_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return vorn::fail(fmt::format("Failed to create plugins directory: {}", ec.message()));
  // Comes after the folder is created, so a path with another extension is refused but the plugins
  // folder exists by then.
  if (!packaging::is_package_extension(plugin_path))
    return vorn::fail(std::string("Only .vpz packages are supported for installation"));
  return dir;
}

// Both commands; `hotload` picks the hot-load's log lines.
rt::Awaitable<Result<std::string, std::string>> install_from_path(
    std::shared_ptr<PluginStoreMutex> store, std::shared_ptr<registry::SharedPluginRegistry> registry,
    std::shared_ptr<shell::AppHandle> app, std::string plugin_path, bool approved_permissions, bool hotload) {
  if (hotload) {
    kManualLog.info("📦 Hotloading plugin from: {}", plugin_path);
  } else {
    kManualLog.info("📦 Installing plugin from: {}", plugin_path);
  }
  // Borrows `app`, so it has to run before `app` is moved into the install below.
  auto dir = prepare_plugins_dir(*app, plugin_path);
  if (!dir) co_return vorn::fail(std::move(dir.error()));
  PackageInstall install{plugin_path, std::move(*dir), std::move(store), std::move(registry), std::move(app),
                         approved_permissions, PluginSource::manual};
  // The path is copied into the callback because plugin_path is needed again for the error log. A
  // normal install leaves the callback empty.
  if (hotload) install.before_transaction = [path = plugin_path](const PluginManifest& manifest) {
    kManualLog.info("hotload_plugin: package extracted, installing plugin_id={} version={} path={}", manifest.id,
                    manifest.version, path);
  };
  auto installing = install_plugin_package(std::move(install));
  auto installed = co_await std::move(installing);
  if (!installed) {
    // The step and text are read before the error is moved out below. Extraction failures and
    // refusals get no log line here, only a reply.
    if (hotload && installed.error().step == Failure::Step::transaction)
      kManualLog.error("hotload_plugin failed path={} error={}", plugin_path, installed.error().text);
    co_return vorn::fail(path_install_error_text(std::move(installed.error())));
  }
  co_return std::move(*installed);
}

}  // namespace

std::string path_install_error_text(PackageInstallFailure failure) {
  switch (failure.step) {
    case Failure::Step::extraction:
      return std::move(failure.text);
    case Failure::Step::refusal:
      return install_error_to_json(std::move(failure.error));
    // Leaves the switch for the normalising return, which would also catch a step added later
    // without its own case.
    case Failure::Step::transaction:
      break;
  }
  return normalize_install_error_text(std::move(failure.text));
}

rt::Awaitable<Result<std::string, PackageInstallFailure>> install_plugin_package(PackageInstall install) {
  auto runtime = rt::global_runtime();
  // The job captures its own copies of the path and source, so it holds no reference into this
  // coroutine's frame.
  auto extracting = runtime->spawn_blocking(
      [file = install.package, source = install.source] { return extract_and_verify(file, source); });
  Extracted extracted = co_await std::move(extracting);
  if (!extracted) co_return vorn::fail(std::move(extracted.error()));
  // Points into the package that `extracted` owns, so it must not be used once that pointer is
  // moved into the transaction.
  const PluginManifest& manifest = (*extracted)->manifest;

  const std::string running_version = install.app->context().package.version;
  // Runs before the permission gate, so a package that fails both is answered with the version
  // refusal.
  if (auto gate = check_app_version_gate(manifest, running_version); !gate)
    co_return vorn::fail(refusal(std::move(gate.error())));
  if (!install.approved_permissions) {
    if (auto gate = check_requested_permissions(install.store, manifest); !gate)
      co_return vorn::fail(refusal(std::move(gate.error())));
  }
  if (install.before_transaction) install.before_transaction(manifest);

  auto running = update::run_update_transaction(std::move(install.plugins_dir), std::move(*extracted),
                                                std::move(install.store), std::move(install.registry),
                                                std::move(install.app), install.source);
  auto result = co_await std::move(running);
  if (!result) co_return vorn::fail(Failure{Failure::Step::transaction, std::move(result.error()), {}});
  co_return std::move(*result);
}

rt::Awaitable<Result<std::nullptr_t, std::string>> install_plugin_from_path(
    std::shared_ptr<PluginStoreMutex> store, std::shared_ptr<registry::SharedPluginRegistry> registry,
    std::shared_ptr<shell::AppHandle> app, std::string plugin_path, bool approved_permissions) {
  auto installing = install_from_path(std::move(store), std::move(registry), std::move(app), std::move(plugin_path),
                                      approved_permissions, false);
  auto installed = co_await std::move(installing);
  if (!installed) co_return vorn::fail(std::move(installed.error()));
  kManualLog.info("✅ Plugin '{}' installed from path", *installed);
  co_return nullptr;
}

// Not a coroutine itself: it passes on the awaitable of install_from_path. Registry comes before
// store here, the reverse of install_from_path and install_plugin_from_path, so keep the two moves
// in the callee's order.
rt::Awaitable<Result<std::string, std::string>> hotload_plugin(
    std::shared_ptr<registry::SharedPluginRegistry> registry, std::shared_ptr<PluginStoreMutex> store,
    std::shared_ptr<shell::AppHandle> app, std::string plugin_path, bool approved_permissions) {
  return install_from_path(std::move(store), std::move(registry), std::move(app), std::move(plugin_path),
                           approved_permissions, true);
}

}  // namespace vorn::plugins::commands::install
