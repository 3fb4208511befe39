// The metadata client as plugins hold it: a test plugin asks through its
// context's handle and gets the decoded movie; a result dropped unawaited
// sends nothing; one dropped while its request runs stops the request.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "fake_media_server.hpp"
#include "metadata/graphql.hpp"
#include "plugin_host/lifecycle/dispatch.hpp"
#include "tests/events/log_capture.hpp"
#include "tests/plugins/support.hpp"

namespace vorn::graphql {
namespace {

using fake_media_server::Fault;
using fake_media_server::FakeMediaServer;
using plugin_api::JsonValue;
using namespace std::chrono_literals;

const char* const kHandleMovie =
    R"({"data":{"guessContent":{"id":"c1","contentType":"MOVIE","movie":{"id":"m1","title":"Inception",)"
    R"("tmdbId":27205,"cast":[],"crew":[]},"series":null}}})";

// Loads a test plugin into a registry whose services share `client` with the tests. Members are
// built in declaration order, and that order matters: `app` needs `base`, and `client` needs the
// server's URL. `root` is optional because it can be made only once SetUp has filled in the
// services.
class GraphqlHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    server.set_fault("/api", Fault::respond(200, kHandleMovie));
    plugins::PluginHostServices services;
    services.app_handle = app;
    services.capabilities = std::make_shared<plugins::CapabilityRegistry>();
    services.dispatcher_slot = std::make_shared<plugin_api::DispatcherSlot>();
    services.graphql_client = client;
    root.emplace(plugins::PluginContext::create_root(base.path(), std::move(services)));
    // A failed load is fatal here, and GoogleTest then skips the test body.
    ASSERT_TRUE(rt.run(test::load_locked(reg, test::variant("vorn-server"), *root)));
  }
  plugins::lifecycle::CommandResult call(const std::string& command, JsonValue args = JsonValue::object()) {
    return rt.run(plugins::lifecycle::dispatch_plugin_command(reg, "vorn-server", command, std::move(args)));
  }
  // Counts over the whole test, since nothing here clears the server's request log; expected
  // values therefore add up.
  [[nodiscard]] std::size_t api_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/api" ? 1 : 0;
    return n;
  }

  testing::LogCapture log;
  FakeMediaServer server;
  test::RuntimeScope rt;
  test::TempDir base;
  std::shared_ptr<shell::HeadlessApp> app = test::headless_app(base.path());
  std::shared_ptr<plugins::registry::SharedPluginRegistry> reg =
      plugins::registry::PluginRegistry::create(plugins::registry::SessionStrikes::create());
  std::shared_ptr<PluginGraphQLClient> client = std::make_shared<PluginGraphQLClient>(server.base_url() + "/api");
  std::optional<plugins::PluginContext> root;
};

TEST_F(GraphqlHandle, APluginGetsTheDecodedMovieAndAnUnawaitedLookupSendsNothing) {
  auto found = call("guess", {{"query", "Inception"}});
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->dump(), R"({"found":true,"id":"c1","title":"Inception","tmdbId":27205})");
  EXPECT_EQ(api_requests(), 1u);

  auto dropped = call("guess_dropped");
  ASSERT_TRUE(dropped) << dropped.error().display();
  // Still one: the count from the first lookup has not moved.
  EXPECT_EQ(api_requests(), 1u);

  // Failures reach the plugin as the client's text.
  server.set_fault("/api", Fault::respond(500, "oops"));
  auto failed = call("guess", {{"query", "x"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "GraphQL request failed with status 500: oops");
  EXPECT_EQ(api_requests(), 2u);
  // The same failure taken straight from the client arrives as a typed host error, where the
  // plugin's command result was compared by text.
  auto direct = client->guess_content("x").wait();
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), plugin_api::PluginHostError::graphql("GraphQL request failed with status 500: oops"));

  // The handle is the client itself for a plugin that knows its type.
  EXPECT_EQ(client->as_any().as<PluginGraphQLClient>(PluginGraphQLClient::kTypeName), client.get());
  // The name decides the cast: a wrong one gives null even though the requested C++ type is right.
  EXPECT_EQ(client->as_any().as<PluginGraphQLClient>("something else"), nullptr);
}

TEST_F(GraphqlHandle, DroppingAStartedLookupStopsItsRequest) {
  // Replaces the movie answer that SetUp installed.
  server.set_fault("/api", Fault::hang());
  // A limit far beyond the waits below: only the cancellation can end it.
  HttpAgentSettings patient;
  patient.overall_timeout = std::chrono::minutes(5);
  auto slow = std::make_shared<PluginGraphQLClient>(server.base_url() + "/api", patient);
  // Held in an optional so that the test can destroy the result at a chosen moment.
  std::optional<plugin_api::AsyncResult<plugin_api::GuessContentResponse, plugin_api::PluginHostError>> result;
  result.emplace(slow->guess_content("hangs"));
  // Shared with the callback, which keeps the promise alive however late it runs.
  auto outcome = std::make_shared<std::promise<std::string>>();
  result->then([outcome](auto r) { outcome->set_value(r ? "ok" : r.error().text()); });
  // The request must have reached the server before the drop; otherwise the test might cancel a
  // lookup that had sent nothing.
  ASSERT_TRUE(server.wait_for_request("POST", "/api", 20s));
  result.reset();
  auto done = outcome->get_future();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get().starts_with("GraphQL request failed: "));
  // A cancelled lookup logs the same number of warnings as the other failures.
  EXPECT_EQ(log.find("Vorn::graphql", log::Level::Warn).size(), 2u);
}

}  // namespace
}  // namespace vorn::graphql
