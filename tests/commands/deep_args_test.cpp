// Arguments nested far past the JSON bound, through every kind of page route
// that converts them: the application's command table (typed records, JSON
// values, texts, numbers), a shell plugin's typed argument, the playback
// queue's event and snapshot and the sign-in configuration. Each is refused
// with the bound's reason, and the process lives on (one stack frame per
// level, in the conversion and in the tree's copy, used to crash it at
// 30,000 levels).

#include <gtest/gtest.h>

#include <string>

#include "harness.hpp"
#include "vorn/shell/core/ipc_message.hpp"
#include "vorn/plugin_oauth/plugin.hpp"
#include "vorn/queue_host/plugin.hpp"

namespace vorn::testing {
namespace {

// Each route as the page reaches it (the message text through the bridge's
// reader, then the router) and as a tree read without a bound reaches it
// (the route's own conversion).
TEST(DeepArguments, EveryConvertingRouteRefusesThemAndThePageGoesOn) {
  TempDir dir("vorn-deep-args");
  std::vector<shell::ShellPlugin> plugins;
  plugins.push_back(queue_host::playback_queue_plugin());
  plugins.push_back(plugin_oauth::build_oauth_plugin());
  Harness app(dir.path(), std::move(plugins));
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    const char* command;
    const char* key;
  };
  const Case cases[] = {
      {"report_surface_activation", "report"},        // a typed record
      {"set_prefs", "prefs"},                         // a JSON value
      {"write_diagnostic_file", "filename"},          // a text
      {"set_window_background_color", "red"},         // a number
      {"plugin:app|register_listener", "event"},      // a shell plugin's text
      {"plugin:playback-queue|queue_dispatch", "event"},
      {"plugin:playback-queue|queue_restore", "snapshot"},
      {"plugin:oauth|start", "config"},
  };
  const std::string page_deep = nested(30000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // 30,000 levels from the page: refused by the reader, before any copy or walk.
    const std::string text = std::string(R"({"kind":"invoke","cmd":")") + c.command + R"(","args":{")" + c.key +
                             R"(":)" + page_deep + "}}";
    auto message = shell::read_ipc_message(text);
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error(), "invalid IPC message: recursion limit exceeded");
    // Past the bound in a tree read without one: the route's conversion refuses it.
    nlohmann::json args = nlohmann::json::object();
    args[c.key] = nlohmann::json::parse(nested(200));
    auto r = app.call(c.command, std::move(args));
    ASSERT_FALSE(r.ok);
    ASSERT_TRUE(r.value.is_string()) << r.value.dump().substr(0, 200);
    EXPECT_NE(r.value.get<std::string>().find("recursion limit exceeded"), std::string::npos) << r.value;
  }
  // Still answering.
  auto alive = app.call("plugin:playback-queue|queue_snapshot", nlohmann::json::object());
  EXPECT_TRUE(alive.ok) << alive.value.dump();
}

}  // namespace
}  // namespace vorn::testing
