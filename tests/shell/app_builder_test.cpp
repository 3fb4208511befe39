// The application builder's plugin list and context thread, and the
// generated context record.
#include <gtest/gtest.h>

#include "app_builder.hpp"
#include "context.hpp"
#include "vorn/base/panic.hpp"
#include "vorn/shell/headless.hpp"
#include "vorn/web/assets.hpp"

namespace {

using namespace vorn;
using nlohmann::json;

TEST(AppBuilder, ShellPluginsInTheirOrderRefuseClearly) {
  shell::AppBuilder builder;
  app_builder::register_shell_plugins(builder);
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
