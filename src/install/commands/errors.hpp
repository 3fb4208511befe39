#pragma once
// The install commands' error vocabulary (module
// `plugins::commands::install::errors`): `InstallError` with its kebab-case
// codes, its JSON text (the commands' error answer) and the classifiers that
// turn error texts of the update transaction and the plugin host into codes.
// Pure functions; none of them fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::plugins::commands::install {

enum class InstallErrorCode {
  network,
  http,
  disk,
  install,
  signature,
  cancelled,
  unsupported,
  unknown,
  permission_approval_required,
  app_update_required,
  abi_mismatch,
  platform_mismatch,
  restart_required,
};

/// One install failure. Which fields a code carries (in JSON order):
///   network, disk, install, signature, unsupported, unknown: message
///   http: status, message            cancelled: nothing
///   permission-approval-required: new_permissions
///   app-update-required: message, plugin_id, required_app_version, running_app_version
///   abi-mismatch: message, plugin_id, plugin_api_version, host_plugin_api_version
///   platform-mismatch: message, plugin_platform, host_platform
///   restart-required: message, plugin_id, plugin_api_version, host_plugin_api_version
/// Other fields are ignored for that code.
struct InstallError {
  InstallErrorCode code = InstallErrorCode::unknown;
  std::string message;
  std::uint16_t status = 0;
  std::vector<std::string> new_permissions;
  std::optional<std::string> plugin_id;
  std::string required_app_version;
  std::string running_app_version;
  std::optional<std::uint32_t> plugin_api_version;
  std::optional<std::uint32_t> host_plugin_api_version;
  std::string plugin_platform;
  std::string host_platform;
  bool operator==(const InstallError&) const = default;

  [[nodiscard]] static InstallError with_message(InstallErrorCode code, std::string message);
  [[nodiscard]] static InstallError http(std::uint16_t status, std::string message);
  [[nodiscard]] static InstallError cancelled();
  [[nodiscard]] static InstallError permission_approval_required(std::vector<std::string> names);
  [[nodiscard]] static InstallError app_update_required(std::string message, std::string plugin_id,
                                                        std::string required, std::string running);
  [[nodiscard]] static InstallError abi_mismatch(std::string message, std::string plugin_id,
                                                 std::optional<std::uint32_t> plugin_api, std::uint32_t host_api);
  [[nodiscard]] static InstallError platform_mismatch(std::string message, std::string plugin_platform,
                                                      std::string host_platform);
  [[nodiscard]] static InstallError restart_required(std::string message, std::optional<std::string> plugin_id,
                                                     std::optional<std::uint32_t> plugin_api = std::nullopt,
                                                     std::optional<std::uint32_t> host_api = std::nullopt);
};

/// "network", "http", ..., "restart-required".
[[nodiscard]] std::string_view install_error_code_text(InstallErrorCode code);
/// The text form ("http 404: ...", "cancelled", ...).
[[nodiscard]] std::string install_error_text(const InstallError& error);
/// `["a", "b"]`: the names quoted, separated by a comma and a blank.
[[nodiscard]] std::string quoted_list(const std::vector<std::string>& names);
/// The compact JSON object ("code" first, absent fields as null); the text
/// form when the object cannot be written.
[[nodiscard]] std::string install_error_to_json(InstallError error);

[[nodiscard]] std::optional<std::string> extract_plugin_id_from_error(std::string_view text);
[[nodiscard]] InstallError classify_load_error(std::string_view text);
[[nodiscard]] std::optional<InstallError> read_blocked_restart_error(std::string_view text);
[[nodiscard]] bool is_coded_error_json(std::string_view text);
[[nodiscard]] InstallError install_error_from_text(std::string text);
[[nodiscard]] std::string normalize_install_error_text(std::string text);
/// The "platform-mismatch" error of a failed extraction's text, if it is a
/// platform refusal.
[[nodiscard]] std::optional<InstallError> platform_mismatch_from_text(std::string_view text);

}  // namespace vorn::plugins::commands::install
