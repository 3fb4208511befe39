#include "config.hpp"

#include "env_file.hpp"

namespace vorn::config {

AppConfig AppConfig::from_env() {
  AppConfig c;
  c.base_url = env_file::read_var("VITE_VENDURE_API_URL").value_or(kDefaultBaseUrl);
  c.api_url = c.base_url + "/api";
  // Only the exact text "0" turns it off; anything else (even "false") keeps it on.
  c.host_enrichment_enabled = env_file::read_var("VORN_HOST_ENRICHMENT_ENABLED") != "0";
  // Only the exact text "off" turns local-network discovery off.
  c.lan_discovery = env_file::read_var("VORN_LAN_DISCOVERY") != "off";
  return c;
}

}  // namespace vorn::config
