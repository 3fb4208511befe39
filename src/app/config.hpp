#pragma once
// The application configuration read from the environment (module `config`).

#include <string>

namespace vorn::config {

/// The content-metadata service's address when "VITE_VENDURE_API_URL" is unset.
inline constexpr const char* kDefaultBaseUrl = "http://localhost:3100";

struct AppConfig {
  std::string base_url;
  /// base_url + "/api", concatenated as is.
  std::string api_url;
  bool host_enrichment_enabled = true;
  /// False when "VORN_LAN_DISCOVERY" is "off": the media-server client then
  /// starts without looking for servers on the local network.
  bool lan_discovery = true;

  /// Reads "VITE_VENDURE_API_URL", "VORN_HOST_ENRICHMENT_ENABLED" and
  /// "VORN_LAN_DISCOVERY" (after the ".env" file was applied). Cannot fail: problems give the defaults.
  [[nodiscard]] static AppConfig from_env();
};

}  // namespace vorn::config
