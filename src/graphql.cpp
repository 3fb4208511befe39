/*
 * Builds a shared client that takes over only the API URL.
 */
#include "graphql.hpp"

namespace vorn::graphql {

std::shared_ptr<PluginGraphQLClient> PluginGraphQLClient::create(const config::AppConfig& config) {
  return std::make_shared<PluginGraphQLClient>(config.api_url);
}

}  // namespace vorn::graphql
