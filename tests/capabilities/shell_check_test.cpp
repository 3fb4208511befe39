// The capability check in the shell's routing: refusal texts and the scope
// objects an admitted command receives, end to end through the headless app.
#include <gtest/gtest.h>

#include <chrono>

#include "vorn/capabilities/shell_check.hpp"
#include "vorn/shell/headless/headless.hpp"

namespace vorn::capabilities {
namespace {

// Sends calls through a headless app that has the shell capability check installed, and compares
// the reply to each one with a fixed table. SetUp registers two plugins and one application
// command and builds the app; the helper then invokes a command for a chosen origin and waits for
// the answer. The opener handler echoes the scope entries of its grant, so a successful reply
// shows what the check handed over.
class ShellCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::AppBuilder builder;
    // "opener" answers with the scope objects it was handed; "oauth" knows no command.
    builder.plugin({.name = "opener", .handle = [](shell::Invoke& call) {
                      // Starting from an array keeps the answer [] when the grant has no allow
                      // entries, as the reveal_item_in_dir row expects.
                      nlohmann::json urls = nlohmann::json::array();
                      for (const auto& s : call.grant.allow) urls.push_back(s.at("url"));
                      call.responder.resolve(urls);
                      return true;
                    }});
    // False means unhandled: start passes the check and is refused later, by its bare name.
    builder.plugin({.name = "oauth", .handle = [](shell::Invoke&) { return false; }});
    builder.invoke_handler([](shell::Invoke& call) {
      if (call.command != "list_plugins") return false;
      call.responder.resolve("listed");
      return true;
    });
    shell::AppContext context;
    context.build_capability_check = [] { return make_shell_capability_check(); };
    auto built = shell::HeadlessApp::build(std::move(builder), std::move(context));
    // A fatal failure here makes gtest skip the test body, so no test uses a null app.
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
  }

  shell::Reply call(const shell::CallOrigin& origin, const std::string& command) {
    auto reply = app->invoke(origin, command);
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return reply.get();
  }

  std::unique_ptr<shell::HeadlessApp> app;
};

TEST_F(ShellCheckTest, RoutingAnswers) {
  const auto main = shell::HeadlessApp::main_origin();
  auto other_window = main;
  // The label is the one difference from main, so the refused open_url row shows that grants
  // depend on the window.
  other_window.window_label = "settings";
  struct Case {
    const shell::CallOrigin* origin;
    const char* command;
    bool ok;
    nlohmann::json value;
  };
  // The texts tell the stages apart: an ACL refusal comes from the check, while "plugin
  // native-render not found" means the check admitted a command whose plugin is not registered.
  const Case cases[] = {
      {&main, "plugin:window|close", false, "Command plugin:window|close not allowed by ACL"},
      {&main, "plugin:opener|no_such", false, "Command plugin:opener|no_such not allowed by ACL"},
      {&main, "plugin:native-render|native_render_create", false, "plugin native-render not found"},
      {&main, "plugin:oauth|start", false, "Command start not found"},
      {&main, "plugin:opener|reveal_item_in_dir", true, nlohmann::json::array()},
      {&main, "plugin:opener|open_url", true,
       nlohmann::json::parse(R"(["https://*", "http://*", "vorn.example://*", "vorn.standalone://*"])")},
      {&other_window, "plugin:opener|open_url", false, "Command plugin:opener|open_url not allowed by ACL"},
      {&main, "list_plugins", true, "listed"},
      {&main, "no_such_command", false, "Command no_such_command not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = call(*c.origin, c.command);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.value, c.value);
  }
}

}  // namespace
}  // namespace vorn::capabilities
