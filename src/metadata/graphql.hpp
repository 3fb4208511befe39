#pragma once
// The metadata client shared by every plugin context (module `graphql`, log
// target "Vorn::graphql"). Created once by the setup hook; immutable.
//
// guess_content sends the fixed "GuessContent" query for a search text and
// hands back the decoded answer or an error text; nothing is cached or
// retried. Every failure is logged twice as a warning ("GraphQL
// guess_content failed for '<text>': <error>", then "Plugin GraphQL client
// failed for ..."); in those lines the error is cut to 1 KiB with its control
// characters escaped, since it may hold a remote body. The caller gets the
// whole text.
//
// Threads: any number of callers on any threads. The exchange blocks a
// thread for up to the overall limit: guess_content_blocking belongs on the
// runtime's blocking pool, and the plugin handle's guess_content puts it
// there itself, so a plugin that awaits it never holds a runtime worker.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <vorn/base/result.hpp>
#include <vorn/plugin_api/plugin_api.hpp>

#include "app/config.hpp"

namespace vorn::net {
class HttpClient;
class CancelSwitch;
}  // namespace vorn::net

namespace vorn::graphql {

/// How the client's one HTTP agent is set up: the agent's defaults except an
/// overall limit on every request, connect to end of body.
struct HttpAgentSettings {
  std::chrono::milliseconds overall_timeout{12'000};
  /// A response body is read as text of at most this many bytes.
  std::size_t max_body_bytes = 10 * 1024 * 1024;
  /// Statuses of 400 and above come back as responses, not transport errors.
  bool error_statuses_as_responses = true;
};

/// The "GuessContent" document sent with every request.
[[nodiscard]] std::string_view guess_content_document();

/// The request body: compact, `query` (the document) first, then
/// `variables` holding the search text under `query`. Bytes of the text that
/// are not UTF-8 are sent as U+FFFD.
[[nodiscard]] std::string guess_content_body(std::string_view search_text);

class PluginGraphQLClient final : public plugin_api::GraphQLClientHandle,
                                  public std::enable_shared_from_this<PluginGraphQLClient> {
 public:
  /// The name as_any() gives with the client.
  static constexpr std::string_view kTypeName = "vorn::graphql::PluginGraphQLClient";

  /// Addressed at a copy of the configuration's API URL (base URL + "/api");
  /// reads no other field. Cannot fail.
  [[nodiscard]] static std::shared_ptr<PluginGraphQLClient> create(const config::AppConfig& config);

  /// The agent is made at the first request.
  explicit PluginGraphQLClient(std::string endpoint, HttpAgentSettings settings = {});
  ~PluginGraphQLClient() override;
  PluginGraphQLClient(const PluginGraphQLClient&) = delete;
  PluginGraphQLClient& operator=(const PluginGraphQLClient&) = delete;

  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }
  [[nodiscard]] const HttpAgentSettings& agent_settings() const { return agent_settings_; }

  /// The whole exchange on the calling thread (it blocks: blocking pool
  /// only). `cancel`, thrown from another thread, ends it early with
  /// "GraphQL request failed: ..." or "Failed to read GraphQL response: ...".
  [[nodiscard]] Result<plugin_api::GuessContentResponse, std::string> guess_content_blocking(
      std::string_view search_text, const net::CancelSwitch* cancel = nullptr) const;

  /// Nothing is sent before the result's first then()/wait(); the exchange
  /// then runs on the global runtime's blocking pool. Dropping the result
  /// before it is in stops the request. Failures: PluginHostError::graphql.
  [[nodiscard]] plugin_api::AsyncResult<plugin_api::GuessContentResponse, plugin_api::PluginHostError> guess_content(
      std::string query) override;
  [[nodiscard]] plugin_api::TypedRef as_any() noexcept override;

 private:
  [[nodiscard]] const net::HttpClient& agent() const;

  std::string endpoint_;
  HttpAgentSettings agent_settings_;
  mutable std::once_flag agent_once_;
  mutable std::unique_ptr<net::HttpClient> agent_;
};

}  // namespace vorn::graphql
