// The guarded invocation from the interface: refusals, plain errors, panics
// and time-outs with their strikes, quarantine and the follow-up that unloads
// the plugin and rolls it back to its previous payload.

#include <gtest/gtest.h>

#include <fstream>

#include <vorn/runtime/limits.hpp>

#include "plugin_host/commands/health.hpp"
#include "plugin_host/commands/management.hpp"
#include "tests/events/log_capture.hpp"
#include "tests/plugins/ops_fixture.hpp"

namespace vorn::plugins::commands {
namespace {

namespace fs = std::filesystem;
using plugin_api::JsonValue;
using Level = vorn::log::Level;
constexpr std::string_view kInvokeLog = "Vorn::plugins::commands::invoke";

class InvokeTest : public test::PluginOpsFixture {
 protected:
  vorn::testing::LogCapture logs;

  // Reply text: the JSON value on success, the rejection text otherwise.
  static std::string text(const InvokeResult& r) { return r ? r->dump() : r.error(); }
  JsonValue until(const std::string& name) const { return JsonValue{{"until", (base.path() / name).string()}}; }
  void release(const std::string& name) const { std::ofstream(base.path() / name) << "go"; }
};

TEST_F(InvokeTest, RefusalsAndPlainErrorsCountNoStrike) {
  install("good", "good", "1.0.0");
  load("good");
  install("versioned", "versioned-v1", "1.0.0");
  {
    auto g = store->lock();
    ASSERT_TRUE((*g)->disable("versioned"));
  }
  struct Row {
    std::string id, command, reply;
  };
  const std::vector<Row> rows = {
      {"good", "echo", R"({"echo":{"a":1}})"},
      // Asynchronous replies: ready at once, from a plugin thread started for
      // the call or from the plugin's one completion thread, from a deferred
      // start, awaited inline.
      {"good", "async_ready", R"({"ready":{"a":1}})"},
      {"good", "async_echo", R"({"async":{"a":1}})"},
      {"good", "async_queued", R"({"queued":{"a":1}})"},
      {"good", "deferred_slow", R"({"slow":true})"},
      {"good", "inline_echo", R"({"inline":{"a":1}})"},
      {"good", "nope", R"J({"code":"not-found","message":"Command not found: nope (plugin: good)"})J"},
      {"absent", "echo", R"J({"code":"not-found","message":"Command not found: echo (plugin: absent)"})J"},
      {"good", "fail", "Plugin error: handler refused"},
      {"versioned", "echo",
       R"({"code":"blocked","message":"Plugin 'versioned' is disabled","reason":"disabled","pluginId":"versioned"})"},
      // A joined route key must not reach good's "ns:echo" under another id.
      {"good:ns", "echo", R"J({"code":"not-found","message":"Command not found: echo (plugin: good:ns)"})J"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(text(invoke(row.id, row.command, JsonValue{{"a", 1}})), row.reply) << row.id << ":" << row.command;
  }
  auto bad = invoke("good", "bad_json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Plugin returned invalid JSON: ")) << bad.error();
  EXPECT_NE(bad.error().front(), '{');

  EXPECT_EQ(logs.find(kInvokeLog, Level::Warn,
                      "❓ Command 'nope' not found — plugin 'good' is loaded with ")
                .size(),
            1u);
  EXPECT_EQ(logs.find(kInvokeLog, Level::Warn,
                      "❓ Command 'echo' not found — plugin 'absent' not loaded. Loaded plugins: [\"good\"]")
                .size(),
            1u);
  {
    auto g = store->lock();
    ASSERT_TRUE((*g)->quarantine("good", QuarantineReason::runtime_panic, "x"));
  }
  EXPECT_EQ(text(invoke("good", "echo")),
            R"({"code":"blocked","message":"Plugin 'good' is quarantined","reason":"quarantined","pluginId":"good"})");
  EXPECT_EQ(text(invoke("good:ns", "echo")),
            R"J({"code":"not-found","message":"Command not found: echo (plugin: good:ns)"})J");
  EXPECT_EQ(strikes->panic_count("good"), 0u);
  EXPECT_EQ(strikes->timeout_count("good"), 0u);
  EXPECT_TRUE(events("plugin:panicked").empty());
}

TEST_F(InvokeTest, ThreePanicsQuarantineAndRollBackToThePreviousVersion) {
  install("versioned", "versioned-v2", "2.0.0", "versioned-v1");
  load("versioned");
  EXPECT_EQ(text(invoke("versioned", "version")), R"({"version":"2.0.0"})");

  // Synchronous, asynchronous (the handler call) and synchronous again.
  const std::vector<std::pair<std::string, std::string>> panics = {
      {"boom", "handler exploded"}, {"async_boom", "async handler exploded"}, {"boom", "handler exploded"}};
  for (const auto& [command, message] : panics) {
    EXPECT_EQ(text(invoke("versioned", command)),
              R"({"code":"panic","message":"Plugin 'versioned' panicked: )" + message + R"("})");
  }
  EXPECT_EQ(events("plugin:panicked"),
            (std::vector<std::string>{
                R"({"plugin_id":"versioned","message":"handler exploded","panic_count":1,"will_quarantine":false})",
                R"({"plugin_id":"versioned","message":"async handler exploded","panic_count":2,"will_quarantine":false})",
                R"({"plugin_id":"versioned","message":"handler exploded","panic_count":3,"will_quarantine":true})"}));
  EXPECT_EQ(events("plugin:quarantined"),
            (std::vector<std::string>{
                R"({"plugin_id":"versioned","reason":"runtime_panic","message":"handler exploded","panic_count":3})"}));
  EXPECT_EQ(logs.find(kInvokeLog, Level::Error, "plugin 'versioned:boom' panicked: handler exploded").size(), 2u);

  // The follow-up unloads v2 and brings v1 back.
  ASSERT_TRUE(test::wait_for([&] { return !events("plugin:auto_recovered").empty(); }));
  EXPECT_EQ(events("plugin:auto_recovered"), (std::vector<std::string>{R"({"plugin_id":"versioned"})"}));
  ASSERT_TRUE(test::wait_for([&] {
    return !logs.find(kInvokeLog, Level::Info, "plugin auto-recovered via rollback after quarantine").empty();
  }));
  EXPECT_EQ(logs.find("Vorn::plugins::lifecycle::rollback", Level::Info, "✅ auto-rollback succeeded, plugin recovered")
                .size(),
            1u);
  EXPECT_EQ(text(invoke("versioned", "version")), R"({"version":"1.0.0"})");
  const auto e = entry("versioned");
  EXPECT_EQ(e.version, "1.0.0");
  EXPECT_EQ(e.health.status, PluginHealthStatus::healthy);
  EXPECT_FALSE(e.paths.previous);
  EXPECT_FALSE(fs::exists(plugin_dir("versioned") / ".previous"));
  bool incident = false;
  for (const auto& i : events("plugin:incident")) {
    incident = incident || i.find(R"("kind":"PLUGIN_ROLLBACK","pluginId":"versioned","detail":"Auto rollback after runtime quarantine")") != std::string::npos;
  }
  EXPECT_TRUE(incident);
  // The strikes stay: the restored version's first panic quarantines again.
  EXPECT_EQ(text(invoke("versioned", "boom")), R"({"code":"panic","message":"Plugin 'versioned' panicked: handler exploded"})");
  EXPECT_EQ(events("plugin:quarantined").size(), 2u);
  ASSERT_TRUE(test::wait_for([&] { return !loaded("versioned"); }));
  ASSERT_TRUE(test::wait_for([&] {
    return !logs.find(kInvokeLog, Level::Info, "no previous version available — plugin remains quarantined").empty();
  }));
}

// The bytes of a file.
std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(InvokeTest, AnAutomaticRollbackToAPreviousVersionThatFailsKeepsTheCurrentOne) {
  install("versioned", "versioned-v2", "2.0.0", "versioned-v1-broken");
  load("versioned");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(text(invoke("versioned", "boom")), R"({"code":"panic","message":"Plugin 'versioned' panicked: handler exploded"})");
  }
  ASSERT_TRUE(test::wait_for([&] {
    return !logs.find(kInvokeLog, Level::Warn, "auto-rollback after quarantine failed — plugin remains quarantined")
                .empty();
  }));
  // v2 ran, was shut down; the broken v1 refused to initialise.
  EXPECT_EQ(plugin_log.count("initialize"), 2);
  EXPECT_EQ(plugin_log.count("shutdown"), 1);
  EXPECT_FALSE(loaded("versioned"));
  EXPECT_TRUE(events("plugin:auto_recovered").empty());

  // On disk as before: v2 live, the broken v1 still the previous version.
  EXPECT_EQ(file_bytes(plugin_dir("versioned") / "plugin.so"), file_bytes(test::variant("versioned-v2")));
  EXPECT_EQ(file_bytes(plugin_dir("versioned") / ".previous" / "plugin.so"),
            file_bytes(test::variant("versioned-v1-broken")));
  EXPECT_FALSE(fs::exists(base.path() / "plugins" / "versioned.prev"));
  EXPECT_FALSE(fs::exists(plugin_dir("versioned") / ".rollback-discard"));
  const auto e = entry("versioned");
  EXPECT_EQ(e.version, "2.0.0");
  EXPECT_EQ(e.health.status, PluginHealthStatus::quarantined);
  EXPECT_EQ(e.health.quarantine_reason, QuarantineReason::runtime_panic);

  // Cleared, the working version loads again.
  EXPECT_EQ(text(rt.run(clear_plugin_quarantine(reg, store, "versioned", app))), "null");
  EXPECT_EQ(text(rt.run(load_plugin(store, reg, "versioned", *app))), "null");
  EXPECT_EQ(text(invoke("versioned", "version")), R"({"version":"2.0.0"})");
}

TEST_F(InvokeTest, FuturesWhoseStartThrowsArePanicsAndTheThirdQuarantines) {
  install("good", "good", "1.0.0");
  load("good");
  // The start of a deferred future runs when the host awaits it: on the
  // command's own task (spawned) or on the caller's (inline).
  const std::string panic = R"({"code":"panic","message":"Plugin 'good' panicked: deferred start exploded"})";
  for (const std::string command : {"deferred_boom", "deferred_boom_inline", "deferred_boom"}) {
    EXPECT_EQ(text(invoke("good", command)), panic) << command;
  }
  EXPECT_EQ(events("plugin:panicked"),
            (std::vector<std::string>{
                R"({"plugin_id":"good","message":"deferred start exploded","panic_count":1,"will_quarantine":false})",
                R"({"plugin_id":"good","message":"deferred start exploded","panic_count":2,"will_quarantine":false})",
                R"({"plugin_id":"good","message":"deferred start exploded","panic_count":3,"will_quarantine":true})"}));
  EXPECT_EQ(events("plugin:quarantined"),
            (std::vector<std::string>{
                R"({"plugin_id":"good","reason":"runtime_panic","message":"deferred start exploded","panic_count":3})"}));
  EXPECT_EQ(logs.find(kInvokeLog, Level::Error, "plugin 'good:deferred_boom_inline' panicked: deferred start exploded")
                .size(),
            1u);
  EXPECT_TRUE(logs.find(kInvokeLog, Level::Error, "join failed").empty());
  EXPECT_EQ(entry("good").health.status, PluginHealthStatus::quarantined);
  EXPECT_EQ(text(invoke("good", "echo")),
            R"({"code":"blocked","message":"Plugin 'good' is quarantined","reason":"quarantined","pluginId":"good"})");
  // The follow-up unloads it; with no previous version it stays quarantined.
  ASSERT_TRUE(test::wait_for([&] { return !loaded("good"); }));
  ASSERT_TRUE(test::wait_for([&] {
    return !logs.find(kInvokeLog, Level::Info, "no previous version available — plugin remains quarantined").empty();
  }));
  EXPECT_EQ(plugin_log.count("shutdown"), 1);
}

// The caller's wait ends at the limit whether the plugin completes its result
// later or the result's deferred start, which the host runs, blocks: either
// way the plugin is still in the command when the time-out comes back, and
// the command stays counted until it ends.
TEST_F(InvokeTest, PendingAndBlockingDeferredResultsTimeOutAtTheLimit) {
  rt::ScopedLimitOverride limit(rt::kCommandTimeout, std::chrono::milliseconds(100));
  install("good", "good", "1.0.0");
  load("good");
  for (const std::string command : {"async_slow", "deferred_slow"}) {
    SCOPED_TRACE(command);
    // Held by the plugin, the call would get the reply once the plugin lets
    // go (after 30 s at the latest) instead of the time-out.
    const std::string got = text(invoke("good", command, until(command)));
    const int ended = plugin_log.count(command + ":end");
    const std::size_t running = in_flight("good");
    release(command);
    EXPECT_EQ(got, "{\"code\":\"timeout\",\"message\":\"Plugin 'good' command '" + command +
                       "' timed out after 100ms\",\"timeoutMs\":100}");
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(running, 1u);
    ASSERT_TRUE(test::wait_for([&] { return plugin_log.count(command + ":end") == 1 && in_flight("good") == 0; }));
  }
}

TEST_F(InvokeTest, TimeOutsKeepTheCommandCountedUntilItEnds) {
  rt::ScopedLimitOverride limit(rt::kCommandTimeout, std::chrono::milliseconds(100));
  rt::ScopedLimitOverride drain(rt::kDrainTimeout, std::chrono::milliseconds(300));
  install("good", "good", "1.0.0");
  load("good");

  // An inline command runs past the limit and counts nothing.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    release("inline");
  });
  EXPECT_EQ(text(invoke("good", "inline_slow", until("inline"))), R"({"inline_slow":true})");
  later.join();
  EXPECT_EQ(strikes->timeout_count("good"), 0u);

  const std::string timeout =
      R"({"code":"timeout","message":"Plugin 'good' command 'async_slow' timed out after 100ms","timeoutMs":100})";
  EXPECT_EQ(text(invoke("good", "async_slow", until("one"))), timeout);
  EXPECT_EQ(in_flight("good"), 1u);  // still running
  release("one");
  ASSERT_TRUE(test::wait_for([&] { return in_flight("good") == 0; }));
  EXPECT_EQ(text(invoke("good", "async_slow", until("two"))), timeout);
  release("two");
  // The third stays running past the unload's drain: the library is parked.
  EXPECT_EQ(text(invoke("good", "async_slow", until("three"))), timeout);
  EXPECT_EQ(events("plugin:timed_out"),
            (std::vector<std::string>{
                R"({"plugin_id":"good","command":"async_slow","timeout_ms":100,"timeout_count":1,"will_quarantine":false})",
                R"({"plugin_id":"good","command":"async_slow","timeout_ms":100,"timeout_count":2,"will_quarantine":false})",
                R"({"plugin_id":"good","command":"async_slow","timeout_ms":100,"timeout_count":3,"will_quarantine":true})"}));
  EXPECT_EQ(events("plugin:quarantined"),
            (std::vector<std::string>{
                R"({"plugin_id":"good","reason":"timeout","command":"async_slow","timeout_ms":100,"timeout_count":3})"}));
  EXPECT_EQ(entry("good").health.last_error, "Command 'async_slow' timed out 3 times in this session (100ms limit)");
  EXPECT_EQ(text(invoke("good", "echo")),
            R"({"code":"blocked","message":"Plugin 'good' is quarantined","reason":"quarantined","pluginId":"good"})");
  ASSERT_TRUE(test::wait_for([&] {
    return !logs.find(kInvokeLog, Level::Warn,
                      "failed to unload timeout-quarantined plugin plugin_id=good error=Plugin 'good' library was "
                      "parked after unload drain timeout; restart the app to remount it")
                .empty();
  }));
  // A parked plugin is not rolled back, by the follow-up or by the user.
  auto user = rt.run(rollback_plugin(store, reg, "good", *app));
  EXPECT_EQ(user.error(),
            "Plugin 'good' library was parked after an unload drain timeout; restart the app before rolling back");
  release("three");
  ASSERT_TRUE(test::wait_for([&] { return plugin_log.count("async_slow:end") == 3; }));
}

}  // namespace
}  // namespace vorn::plugins::commands
