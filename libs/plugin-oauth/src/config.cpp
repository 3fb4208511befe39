/*
 * Turns the plugin's configuration, given as a JSON value or as text, into an OauthConfig. Both
 * entry points first produce a json::Value and then share read_config, so the two routes apply the
 * same field table and report failures as plain text.
 */
#include "vorn/plugin_oauth/config.hpp"

#include "vorn/json/json.hpp"

namespace vorn::json {
// The field order is part of the format, because the array form fills fields by position:
// [[3],"r",null] gives port 3, response "r" and no redirect_uri.
template <>
struct RecordOf<plugin_oauth::OauthConfig> {
  static constexpr auto def() {
    using plugin_oauth::OauthConfig;
    return record<OauthConfig>("OauthConfig", field("ports", &OauthConfig::ports, Presence::optional),
                               field("response", &OauthConfig::response, Presence::optional),
                               field("redirect_uri", &OauthConfig::redirect_uri, Presence::optional));
  }
};
}  // namespace vorn::json

namespace vorn::plugin_oauth {

namespace {

// Must equal the number of fields in the record above. An array of four is refused in read_config,
// one of two by json::read.
constexpr std::size_t kFields = 3;

Result<OauthConfig, std::string> read_config(const json::Value& value) {
  // The array form names its own limit when it is too long.
  if (value.is_array() && value.items.size() > kFields) {
    return vorn::fail(json::invalid_length(value.items.size(), "fewer elements in array", value.pos).text());
  }
  auto config = json::read<OauthConfig>(value);
  if (!config) return vorn::fail(config.error().text());
  return std::move(*config);
}

}  // namespace

Result<OauthConfig, std::string> oauth_config_from_json(const nlohmann::json& value) {
  auto v = json::from_nlohmann(value);
  if (!v) return vorn::fail(v.error().text());
  return read_config(*v);
}

Result<OauthConfig, std::string> oauth_config_from_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return vorn::fail(value.error().text());
  return read_config(*value);
}

}  // namespace vorn::plugin_oauth
