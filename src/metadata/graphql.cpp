/*
 * Sends one fixed GraphQL query over HTTP and turns what comes back into either decoded data or
 * one error text. The asynchronous entry point wraps the blocking one: it starts a runtime task,
 * which moves the exchange to a blocking thread and settles the promise with the outcome. The
 * blocking path builds the body, gets the shared agent, sends, and has the answer classified in a
 * fixed order of checks. After construction the only member state that changes is the agent, set
 * up once for all callers.
 */
#include "graphql.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vorn/log/log.hpp>
#include <vorn/net/http.hpp>
#include <vorn/runtime/runtime.hpp>

#include "graphql_records.hpp"

namespace vorn::graphql {

namespace {

const vorn::log::Logger kGraphqlLog("Vorn::graphql");

// The search text travels as the variable `$query`, so this document stays constant and user input
// never needs escaping into GraphQL syntax.
constexpr std::string_view kGuessContentDocument = R"(query GuessContent($query: String!) {
  guessContent(query: $query) {
    id
    contentType
    createdAt
    updatedAt
    movie {
      id
      title
      originalTitle
      overview
      releaseDate
      runtime
      posterPath
      backdropPath
      tmdbId
      voteAverage
      voteCount
      slug
      isAvailable
      cast {
        character
        order
        person {
          slug
          biography
          birthday
          deathday
          id
          knownForDepartment
          name
          placeOfBirth
          profilePath
          tmdbId
        }
      }
      crew {
        department
        job
        person {
          biography
          birthday
          deathday
          id
          knownForDepartment
          name
          placeOfBirth
          profilePath
          tmdbId
        }
      }
      externalIds {
        imdbId
        tvdbId
      }
    }
    series {
      id
      name
      originalName
      overview
      firstAirDate
      lastAirDate
      numberOfEpisodes
      numberOfSeasons
      status
      posterPath
      backdropPath
      tmdbId
      voteAverage
      isAvailable
      externalIds {
        imdbId
        tvdbId
      }
      seasons {
        seasonNumber
        episodes {
          episodeNumber
          name
          overview
          stillPath
        }
      }
    }
  }
}
)";

constexpr std::size_t kLoggedErrorBytes = 1024;

}  // namespace

std::string_view guess_content_document() { return kGuessContentDocument; }

// Two keys share the name `query`: the outer one holds the document, the one inside `variables`
// must match the `$query` the document declares.
std::string guess_content_body(std::string_view search_text) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["query"] = std::string(kGuessContentDocument);
  body["variables"] = nlohmann::ordered_json{{"query", std::string(search_text)}};
  // The indent of -1 gives the compact form. With the library's default strict handler, dump would
  // throw on a search text that is not valid UTF-8.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::shared_ptr<PluginGraphQLClient> PluginGraphQLClient::create(const config::AppConfig& config) {
  return std::make_shared<PluginGraphQLClient>(config.api_url);
}

PluginGraphQLClient::PluginGraphQLClient(std::string endpoint, HttpAgentSettings settings)
    : endpoint_(std::move(endpoint)), agent_settings_(settings) {}

// Defined here, where net::HttpClient is complete; the header only forward-declares it, and
// destroying the unique_ptr needs the full type.
PluginGraphQLClient::~PluginGraphQLClient() = default;

// Concurrent first callers wait in call_once until one of them has built the agent. If building
// throws, the flag stays unset and the next call tries again. The reference is valid as long as
// this client lives.
const net::HttpClient& PluginGraphQLClient::agent() const {
  std::call_once(agent_once_, [this] {
    net::HttpSettings settings;
    // One overall limit: the connection counts against it like the rest.
    settings.connect_limit = agent_settings_.overall_timeout;
    settings.deadline = agent_settings_.overall_timeout;
    settings.body_cap = agent_settings_.max_body_bytes;
    agent_ = std::make_unique<net::HttpClient>(net::HttpClient::create(settings));
  });
  return *agent_;
}

namespace {

// Sorts an exchange into data or one error text, and the order of the checks decides which text
// wins: transport, then status, then decoding, then GraphQL errors, then missing data.
Result<plugin_api::GuessContentResponse, std::string> interpret(Result<net::Response, net::NetError> sent) {
  if (!sent) {
    const net::NetError& e = sent.error();
    // An error without a status means no response head was received; one with a status means the
    // failure came later, while reading the body.
    if (!e.status) return fail("GraphQL request failed: " + e.text);
    // The head said 400 or more but the body could not be read: no body text.
    if (*e.status >= 400) return fail(fmt::format("GraphQL request failed with status {}: ", *e.status));
    // Reached when, for example, a 200 head arrived but its body broke off or passed the size cap.
    return fail("Failed to read GraphQL response: " + e.text);
  }
  if (sent->status >= 400)
    return fail(fmt::format("GraphQL request failed with status {}: {}", sent->status, sent->body));
  auto decoded = decode_graphql_response(sent->body);
  if (!decoded) return fail("Failed to parse GraphQL response: " + decoded.error().text());
  // Errors win over data that came with them.
  if (decoded->errors && !decoded->errors->empty()) return fail("GraphQL errors: " + debug_text(*decoded->errors));
  if (!decoded->data) return fail(std::string("No data returned from GraphQL query"));
  return std::move(*decoded->data);
}

}  // namespace

Result<plugin_api::GuessContentResponse, std::string> PluginGraphQLClient::guess_content_blocking(
    std::string_view search_text, const net::CancelSwitch* cancel) const {
  net::Request request;
  request.method = "POST";
  request.url = endpoint_;
  request.body = guess_content_body(search_text);
  request.content_type = "application/json";
  request.headers.push_back({"Accept", "application/json"});
  // The request holds its own copy of the switch; without a caller's switch it keeps its default.
  if (cancel != nullptr) request.cancel = *cancel;

  auto outcome = interpret(agent().send(request));
  // Only the logged text is shortened; `outcome` itself is returned untouched.
  if (!outcome) {
    // The error may carry up to the whole body of a remote answer.
    const std::string shown = log::excerpt(outcome.error(), kLoggedErrorBytes);
    kGraphqlLog.warn("GraphQL guess_content failed for '{}': {}", search_text, shown);
    kGraphqlLog.warn("Plugin GraphQL client failed for '{}': {}", search_text, shown);
  }
  return outcome;
}

plugin_api::AsyncResult<plugin_api::GuessContentResponse, plugin_api::PluginHostError>
PluginGraphQLClient::guess_content(std::string query) {
  using Response = plugin_api::GuessContentResponse;
  using HostError = plugin_api::PluginHostError;
  using Promise = plugin_api::AsyncPromise<Response, HostError>;
  // Keeps the client, and with it the endpoint and agent, alive until the exchange ends, even if
  // the caller lets go of it. It needs a client already owned by a shared_ptr, as `create` makes
  // it; otherwise shared_from_this throws.
  std::shared_ptr<const PluginGraphQLClient> self = shared_from_this();
  return plugin_api::AsyncResult<Response, HostError>::deferred(
      [self = std::move(self), query = std::move(query)](Promise promise) {
        const net::CancelSwitch cancel;
        // Registered before the task is spawned, so a cancellation that comes while the task is
        // still queued already trips the switch the request will carry.
        promise.on_cancel([cancel] { cancel.cancel(); });
        const std::shared_ptr<rt::Runtime> runtime = rt::global_runtime();
        // A stopped runtime drops the task, and with it the promise: the
        // caller then sees the operation abandoned rather than waiting. The
        // task holds its runtime weakly: it only runs while that lives.
        const std::weak_ptr<rt::Runtime> weak_runtime = runtime;
        runtime->spawn("graphql-guess-content", [self, query, cancel, promise, weak_runtime]() -> rt::Awaitable<void> {
          const std::shared_ptr<rt::Runtime> on = weak_runtime.lock();
          if (!on) co_return;
          // The pointer passed on is to the closure's own copy of `cancel`, which lives as long as
          // the blocking call that uses it.
          auto exchange = on->spawn_blocking([self, query, cancel] {
            return self->guess_content_blocking(query, &cancel);
          });
          // Awaiting here suspends the task, leaving the runtime worker free while the blocking
          // thread waits for the network.
          auto outcome = co_await std::move(exchange);
          if (outcome) {
            promise.resolve(std::move(*outcome));
          } else {
            promise.reject(HostError::graphql(std::move(outcome.error())));
          }
        });
      });
}

// Hands out plain `this` without a share in ownership, so the client must outlive the use of the
// reference.
plugin_api::TypedRef PluginGraphQLClient::as_any() noexcept { return plugin_api::TypedRef{kTypeName, this}; }

}  // namespace vorn::graphql
