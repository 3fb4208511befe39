#pragma once
// OauthConfig: the configuration of one loopback callback server, as the
// page sends it with "plugin:oauth|start".

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/result.hpp"

namespace vorn::plugin_oauth {

struct OauthConfig {
  /// Ports to try, in order; none: any free port.
  std::optional<std::vector<std::uint16_t>> ports;
  /// The page shown in the browser; none: the built-in page.
  std::optional<std::string> response;
  /// When present, the browser is redirected here instead of shown a page.
  std::optional<std::string> redirect_uri;
};

/// Reads the object form {"ports", "response", "redirect_uri"} (each may be
/// missing or null; other keys are skipped; a key given twice is a
/// duplicate field) or the array form [ports, response, redirect_uri]
/// (exactly three elements, each may be null). Error: the reader's text.
[[nodiscard]] Result<OauthConfig, std::string> oauth_config_from_json(const nlohmann::json& value);
/// The same from JSON text (where a repeated key can still be seen).
[[nodiscard]] Result<OauthConfig, std::string> oauth_config_from_text(std::string_view text);

}  // namespace vorn::plugin_oauth
