// The application builder's plugin list and context thread, and the
// generated context record.
#include <gtest/gtest.h>

#include "app_builder.hpp"
#include "context.hpp"
#include "server_mode/state.hpp"
#include "temp_dir.hpp"
#include "vorn/base/panic.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/shell/headless.hpp"
#include "vorn/web/assets.hpp"

namespace {

using namespace vorn;
using nlohmann::json;

TEST(AppBuilder, ShellPluginsInTheirOrderRefuseClearly) {
  test_support::TempDir runtime;
  shell::AppBuilder builder;
  app_builder::register_shell_plugins(builder, {.instance_folder = runtime.path()});
  shell::AppContext ctx;
  ctx.windows = {shell::WindowConfig{}};
  auto app = shell::HeadlessApp::build(std::move(builder), std::move(ctx));
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ((*app)->plugin_names(),
            (std::vector<std::string>{"single-instance", "log", "opener", "deep-link", "http", "dialog", "process",
                                      "auth-session", "store", "playback-queue", "oauth", "updater",
                                      "global-shortcut"}));
  struct Case {
    std::string command;
    std::string error;
  } cases[] = {
      {"plugin:opener|open_url", "plugin opener has no command open_url in this build"},
      {"plugin:deep-link|get_current", "plugin deep-link has no command get_current in this build"},
      {"plugin:updater|check", "plugin updater has no command check in this build"},
      {"plugin:global-shortcut|register", "plugin global-shortcut has no command register in this build"},
      {"plugin:window|title", "plugin window not found"},
      {"plugin:auth-session|nope", "Command nope not found"},
  };
  for (const auto& c : cases) {
    auto r = (*app)->invoke(shell::HeadlessApp::main_origin(), c.command).get();
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.value, c.error) << c.command;
  }
}

TEST(AppBuilder, HandlersOfSchemeMenuAndWindows) {
  auto runtime = rt::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
  rt::ScopedGlobalRuntime scoped(runtime);
  shell::AppBuilder builder;
  app_builder::install_handlers(builder);
  shell::AppContext ctx;
  ctx.windows = {shell::WindowConfig{.label = "main"}, shell::WindowConfig{.label = "other"}};
  auto app = std::move(*shell::HeadlessApp::build(std::move(builder), std::move(ctx)));

  // "vorn-pin": answered by a runtime task, clearly, until the media-server
  // client exists.
  auto pin = app->request_scheme("vorn-pin", {.uri = "vorn-pin://server/api/media"});
  ASSERT_EQ(pin.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto response = pin.get();
  EXPECT_EQ(response.status, 501);
  EXPECT_NE(std::string(response.body.begin(), response.body.end()).find("vorn-pin://server/api/media"),
            std::string::npos);

  // Unknown application commands fall through to the shell's refusal.
  auto r = app->invoke(shell::HeadlessApp::main_origin(), "no_such_command").get();
  EXPECT_EQ(r.value, "Command no_such_command not found");

  // Menu ids other than "show-logs" do nothing; closes go ahead while server
  // mode does not take the window.
  app->activate_menu_item("tray-quit");
  app->manage(std::make_shared<server_mode::ServerModeState>());  // close-to-tray off
  EXPECT_TRUE(app->request_close("other"));
  EXPECT_TRUE(app->request_close("main"));
  EXPECT_EQ(app->get_window("main"), nullptr);
  EXPECT_TRUE(app->emitted().empty());
}

TEST(AppContext, RecordDescribesTheApplication) {
  const auto& assets = web::embedded_assets();
  shell::AppContext c = context::generate_context(assets);
  EXPECT_EQ(c.product_name, "vorn");
  EXPECT_EQ(c.executable_name, c.product_name);
  EXPECT_EQ(c.version, "1.5.3");
  EXPECT_EQ(c.package.version, "1.5.3");
  EXPECT_EQ(c.package.crate_name, "Vorn");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vorn");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 720);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus && w.drag_drop && w.create);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.incognito);
  EXPECT_EQ(c.capabilities, std::vector<std::string>{"default"});
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle_icons.size(), 5u);
  EXPECT_EQ(c.plugin_config.count("oauth"), 0u);
  EXPECT_EQ(c.plugin_config.at("shell"), json({{"open", true}}));
  EXPECT_EQ(c.plugin_config.at("deep-link")["desktop"]["schemes"], json::array({"vorn"}));
  const auto& updater = c.plugin_config.at("updater");
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(updater["$comment"].get<std::string>().size(), 388u);
  EXPECT_TRUE(updater["endpoints"][0].get<std::string>().ends_with("/check/latest.json"));
  EXPECT_EQ(c.default_icon.width, 32);
  EXPECT_EQ(c.default_icon.rgba.size(), 4096u);
  // The start page resolves exactly; the bridge is the first injected script.
  ASSERT_TRUE(c.assets.find_compressed("/index.html"));
  EXPECT_FALSE(c.assets.find_compressed("/Index.html"));
  ASSERT_FALSE(c.init_scripts.empty());
  EXPECT_NE(c.init_scripts[0].find("__VORN__"), std::string::npos);
  EXPECT_EQ(c.assets.script_hashes, assets.script_hashes);
  ASSERT_TRUE(c.build_capability_check);
}

TEST(AppContext, BuiltOnItsOwnThread) {
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  shell::AppContext c = app_builder::create_context_on_thread([&] {
    ran_on = std::this_thread::get_id();
    shell::AppContext ctx;
    ctx.product_name = "made";
    return ctx;
  });
  EXPECT_EQ(c.product_name, "made");
  EXPECT_TRUE(ran_on != caller);
}

TEST(AppContext, PanicOnTheContextThreadExits101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((void)app_builder::create_context_on_thread([]() -> shell::AppContext {
                vorn::panic("context data is broken");
              }),
              ::testing::ExitedWithCode(101),
              "the generated application context panicked during creation: context data is broken\n");
}

}  // namespace
