/*
 * Decides whether a plugin's manifest lets it be installed on this host, and turns a refusal into
 * a logged warning and a typed error. The plugin API number is compared first, then the minimum
 * application version is read and compared with the running one; the first failed check ends the
 * call. A manifest that leaves out either value is refused rather than assumed to fit.
 */
#include "install/commands/version_gate.hpp"

#include <fmt/format.h>
#include <vorn/log/log.hpp>

#include "vorn/plugin_api/plugin_interface.h"

namespace vorn::plugins::commands::install {

namespace {

const vorn::log::Logger kGateLog("Vorn::plugins::commands::install::version_gate");
// Fixed when the host is compiled, from the same header that declares the plugin interface.
constexpr std::uint32_t kHostApi = VORN_PLUGIN_API_VERSION;

}  // namespace

Result<void, InstallError> check_app_version_gate(const PluginManifest& m, std::string_view running) {
  if (!m.plugin_api_version) {
    kGateLog.warn("📦 Plugin '{}' v{} missing plugin_api_version — blocking install", m.id, m.version);
    return fail(InstallError::abi_mismatch(
        fmt::format("'{}' is missing plugin_api_version — refusing to install (ABI unknown).", m.name), m.id,
        std::nullopt, kHostApi));
  }
  // Equality is required, not a minimum: on a host with API 3, a plugin stating 2 and one stating
  // 4 are both refused.
  if (*m.plugin_api_version != kHostApi) {
    kGateLog.warn("📦 Plugin '{}' v{} ABI {} != host {} — blocking install", m.id, m.version, *m.plugin_api_version,
                  kHostApi);
    return fail(InstallError::abi_mismatch(
        fmt::format("'{}' requires plugin API {} — this Vorn build speaks {}. Update Vorn or install a compatible "
                    "plugin build.",
                    m.name, *m.plugin_api_version, kHostApi),
        m.id, m.plugin_api_version, kHostApi));
  }
  if (!m.min_app_version) {
    kGateLog.warn("📦 Plugin '{}' v{} missing min_app_version — blocking install", m.id, m.version);
    return fail(InstallError::app_update_required(
        fmt::format("'{}' is missing min_app_version — refusing to install.", m.name), m.id, "", std::string(running)));
  }
  const auto minimum = parse_semver(*m.min_app_version);
  if (!minimum) {
    kGateLog.warn("📦 Plugin '{}' declares unparsable min_app_version '{}' — blocking", m.id, *m.min_app_version);
    return fail(InstallError::with_message(
        InstallErrorCode::install,
        fmt::format("'{}' declares unparsable min_app_version '{}' — refusing to install.", m.name, *m.min_app_version)));
  }
  // Read after the minimum, so that the error for an unreadable running version can still carry
  // the version the plugin needs.
  const auto current = parse_semver(running);
  if (!current) {
    std::string message = fmt::format("Running Vorn version '{}' is unparsable — refusing plugin install.", running);
    kGateLog.warn("📦 {}", message);
    return fail(InstallError::app_update_required(std::move(message), m.id, semver_text(*minimum), std::string(running)));
  }
  // An equal version passes: with a minimum of 2.0.0, running 2.0.0 is accepted and 1.9.5 is
  // refused.
  if (compare_semver(*current, *minimum) < 0) {
    const std::string min_text = semver_text(*minimum), run_text = semver_text(*current);
    kGateLog.warn("📦 Plugin '{}' v{} requires app >= {}, running {} — blocking install", m.id, m.version, min_text,
                  run_text);
    return fail(InstallError::app_update_required(
        fmt::format("'{}' requires Vorn {} or newer — you're running {}. Update the app first.", m.name, min_text,
                    run_text),
        m.id, min_text, run_text));
  }
  return {};
}

}  // namespace vorn::plugins::commands::install
