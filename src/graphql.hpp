#pragma once
// The metadata client shared by every plugin context (module `graphql`, log
// target "Vorn::graphql"). Created once by the setup hook; immutable.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "config.hpp"

namespace vorn::graphql {

/// How the client's one HTTP agent is set up: the agent's defaults except an
/// overall limit on every request, connect to end of body.
struct HttpAgentSettings {
  std::chrono::seconds overall_timeout{12};
  /// A response body is read as text of at most this many bytes.
  std::size_t max_body_bytes = 10 * 1024 * 1024;
  /// Statuses of 400 and above come back as responses, not transport errors.
  bool error_statuses_as_responses = true;
};

class PluginGraphQLClient {
 public:
  /// Addressed at a copy of the configuration's API URL (base URL + "/api");
  /// reads no other field. Cannot fail.
  [[nodiscard]] static std::shared_ptr<PluginGraphQLClient> create(const config::AppConfig& config);

  explicit PluginGraphQLClient(std::string endpoint) : endpoint_(std::move(endpoint)) {}

  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }
  [[nodiscard]] const HttpAgentSettings& agent_settings() const { return agent_; }

 private:
  std::string endpoint_;
  HttpAgentSettings agent_;
};

}  // namespace vorn::graphql
