// The enrichment commands: the reduction of the pipeline's status reply, and
// both commands against the "vorn-server" test plugin: the arguments sent,
// the replies passed on, the "not available" texts, and the in-flight token
// and registry lock given back on every path.

#include <gtest/gtest.h>

#include <future>

#include "metadata/enrichment.hpp"
#include "plugin_host/dispatcher.hpp"
#include "plugin_host/lifecycle/dispatch.hpp"
#include "tests/events/log_capture.hpp"
#include "tests/plugins/support.hpp"

namespace vorn::enrichment {
namespace {

using plugin_api::JsonValue;
using plugins::registry::PluginRegistry;
using plugins::registry::SharedPluginRegistry;

// An active stage reports its own completed count; an idle one reports total minus pending, never
// below 0. A total of 0 or none is replaced by pending plus completed, but the idle subtraction
// still uses the total as sent.
TEST(EnrichmentStatus, ReducesTheMatchingStage) {
  struct Case {
    const char* reply;
    const char* status;
  };
  // Idle with total 10 and pending 3 gives 7, and pending 12 gives 0 instead of wrapping. Idle
  // with total 0, pending 6 and completed 4 reports total 10 but completed 0, because 0 - 6 is
  // held at 0. The same counts in an active stage without a total give completed 4 of 10.
  const Case cases[] = {
      {R"({"pipeline":{"matching":{"active":false,"pending":3,"completed":0,"total":10}}})",
       R"({"active":false,"completed":7,"total":10})"},
      {R"({"pipeline":{"matching":{"active":true,"pending":3,"completed":5,"total":10}}})",
       R"({"active":true,"completed":5,"total":10})"},
      {R"({"pipeline":{"matching":{"active":false,"pending":12,"total":10}}})",
       R"({"active":false,"completed":0,"total":10})"},
      {R"({"pipeline":{"matching":{"active":false,"pending":6,"completed":4,"total":0}}})",
       R"({"active":false,"completed":0,"total":10})"},
      {R"({"pipeline":{"matching":{"active":true,"pending":6,"completed":4}}})",
       R"({"active":true,"completed":4,"total":10})"},
      // Shapes that carry nothing.
      {R"({"other":1})", R"({"active":false,"completed":0,"total":0})"},
      {R"([{"pipeline":{"matching":{"active":true,"total":3}}}])", R"({"active":false,"completed":0,"total":0})"},
      {R"({"pipeline":{"matching":null}})", R"({"active":false,"completed":0,"total":0})"},
      {R"({"pipeline":[{"matching":{"active":true}}]})", R"({"active":false,"completed":0,"total":0})"},
      // Mistyped members count as false and 0.
      {R"({"pipeline":{"matching":{"active":"true","total":10.0,"pending":-1,"completed":3}}})",
       R"({"active":false,"completed":0,"total":3})"},
      {R"({"pipeline":{"matching":{"active":1,"total":-1,"pending":"2","completed":null}}})",
       R"({"active":false,"completed":0,"total":0})"},
      // Other stages and members change nothing.
      {R"({"pipeline":{"analysis":{"active":true,"total":99},"matching":{"active":false,"pending":1,"total":2,)"
       R"("eta":5}},"version":2})",
       R"({"active":false,"completed":1,"total":2})"},
      // Counts at the top of the range do not wrap.
      {R"({"pipeline":{"matching":{"completed":18446744073709551615,"pending":1}}})",
       R"({"active":false,"completed":0,"total":18446744073709551615})"},
  };
  // Comparing the dumped text also fixes the member names and shows that nothing else, such as
  // pending, gets through.
  for (const auto& c : cases) EXPECT_EQ(enrichment_status(JsonValue::parse(c.reply)).dump(), c.status) << c.reply;
}

// Runs the commands against a real loaded plugin, blocking on each until it finishes, so a test
// can check the registry straight after a call.
class EnrichmentTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can count on the plugin
  // being loaded.
  void SetUp() override { ASSERT_TRUE(rt.run(test::load_locked(reg, test::variant("vorn-server"), root))); }

  EnrichmentReply catchup(std::optional<std::string> library_id) {
    return rt.run(trigger_enrichment_catchup(reg, std::move(library_id)));
  }
  EnrichmentReply status() { return rt.run(get_enrichment_status(reg)); }
  // The reply travels as a string inside the arguments, so it can hold text that is not JSON. A
  // failed assertion ends only this helper, not the calling test.
  void set_status(const std::string& reply) {
    ASSERT_TRUE(rt.run(plugins::lifecycle::dispatch_plugin_command(reg, "vorn-server", "set_pipeline_status",
                                                                   JsonValue{{"reply", reply}})));
  }
  // Nothing of a call stays behind: no token in flight, the lock free.
  void expect_released() {
    // Trying the lock instead of waiting for it turns a lock left held into a failure rather than
    // a hang. The guard is dropped on return, so later calls in the same test can take the lock.
    auto guard = reg->try_lock();
    ASSERT_TRUE(guard.has_value()) << "registry lock still held";
    EXPECT_EQ((*guard)->in_flight_counter("vorn-server")->load(), 0u);
  }

  // Members are destroyed in reverse order, so the context and registry go while the app,
  // directory and runtime still exist. The context is also built from base and app and must stay
  // below them.
  testing::LogCapture log;
  test::RuntimeScope rt;
  test::TempDir base;
  std::shared_ptr<shell::HeadlessApp> app = test::headless_app(base.path());
  std::shared_ptr<SharedPluginRegistry> reg = PluginRegistry::create(plugins::registry::SessionStrikes::create());
  plugins::PluginContext root = test::root_context(base.path(), app);
};

TEST_F(EnrichmentTest, CatchUpSendsTheLibraryAndPassesTheReplyOn) {
  // No library and an empty library id are different requests: the first leaves the member out,
  // the second sends it as an empty string.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, R"({"catchup":{}})"},
      {std::string(), R"({"catchup":{"library_id":""}})"},
      {std::string("lib-1"), R"({"catchup":{"library_id":"lib-1"}})"},
  };
  for (const auto& [library, reply] : cases) {
    auto r = catchup(library);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), reply);
    expect_released();
  }
  // The capture spans the whole loop, so one message per call adds up to three.
  EXPECT_EQ(log.find("Vorn::enrichment", log::Level::Info, "🔄 Delegating enrichment catch-up to vorn-server pipeline")
                .size(),
            3u);
}

TEST_F(EnrichmentTest, APipelineCommandThatCallsTheHostCompletes) {
  // The catch-up lists the loaded plugins through the dispatcher, which
  // needs the registry lock: held for the command, it would never come.
  ASSERT_TRUE(root.dispatcher_slot()->set(std::make_shared<plugins::RegistryDispatcher>(reg, app)));
  // The call runs on its own thread so that the wait for it can be limited, and a deadlock shows
  // up as a failed assertion.
  auto running = std::async(std::launch::async, [&] { return catchup(std::string("lib-2")); });
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "deadlocked";
  auto r = running.get();
  ASSERT_TRUE(r) << r.error();
  // The "loaded" member is the proof that the plugin's call back into the host was answered while
  // its own command was still running.
  EXPECT_EQ(r->dump(), R"({"catchup":{"library_id":"lib-2"},"loaded":["vorn-server"]})");
  expect_released();
}

TEST_F(EnrichmentTest, StatusIsReducedAndFailuresGiveTheCommandsText) {
  // The stage is active, so completed stays 5; an idle one with the same counts would give 10 - 3
  // = 7.
  set_status(R"({"pipeline":{"matching":{"active":true,"pending":3,"completed":5,"total":10}}})");
  auto r = status();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"active":true,"completed":5,"total":10})");
  expect_released();

  // The plugin hands this text back as its reply, and it fails only when the reply is parsed. The
  // call has reached the plugin by then, so its token must be returned on this path as well.
  set_status("not json");
  auto bad = status();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Plugin returned invalid JSON: ")) << bad.error();
  expect_released();
}

// Stands outside the fixture because that one loads the plugin, and here the registry has to be
// empty.
TEST(EnrichmentWithoutThePlugin, BothCommandsSayTheirRouteIsNotAvailable) {
  testing::LogCapture log;
  test::RuntimeScope rt;
  auto reg = PluginRegistry::create(plugins::registry::SessionStrikes::create());
  auto catchup = rt.run(trigger_enrichment_catchup(reg, std::nullopt));
  ASSERT_FALSE(catchup);
  EXPECT_EQ(catchup.error(), "run_pipeline_catchup not available");
  // The message is logged even though no route is found, so it records the attempt and not a
  // success.
  EXPECT_EQ(log.find("Vorn::enrichment", log::Level::Info, "🔄 Delegating").size(), 1u);
  auto status = rt.run(get_enrichment_status(reg));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "get_pipeline_status not available");
  // The guard is a temporary, so the lock it proves free is released again at the end of the
  // statement.
  EXPECT_TRUE(reg->try_lock().has_value());
}

}  // namespace
}  // namespace vorn::enrichment
