// Single instance and deep links in process: the links of a launch and of a
// later launch reach the interface as "deep-link-received" (the whole URL),
// the log shows scheme, host and path only, bad payloads do nothing, and a
// second launch through the real socket focuses the window.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/app_builder.hpp"
#include "lifecycle/deep_link.hpp"
#include "forwarding_app.hpp"
#include "lifecycle/server_mode/state.hpp"
#include "temp_dir.hpp"
#include "tests/events/log_capture.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/shell/plugins/deep_link_service.hpp"
#include "vorn/shell/plugins/single_instance.hpp"

namespace {

using namespace vorn;
using namespace std::chrono_literals;
using vorn::log::Level;
using vorn::test_support::TempDir;

constexpr const char* kDeepLinkTarget = "Vorn::app_builder";

using test_support::EmitFailingApp;

shell::AppContext context_with_scheme() {
  shell::AppContext ctx;
  ctx.windows = {shell::WindowConfig{}};
  ctx.plugin_config["deep-link"] = {{"desktop", {{"schemes", {"vorn"}}}}};
  return ctx;
}

// With the deep-link service and the server-mode state the restore uses.
std::shared_ptr<shell::HeadlessApp> headless(
    std::vector<std::string> launch_args, shell::HeadlessApp::MainThread main = shell::HeadlessApp::MainThread::Inline) {
  shell::AppBuilder builder;
  builder.plugin(shell::deep_link_plugin(std::move(launch_args)));
  auto app = shell::HeadlessApp::build(std::move(builder), context_with_scheme(), {.main_thread = main});
  EXPECT_TRUE(app) << app.error();
  (*app)->manage(std::make_shared<server_mode::ServerModeState>());
  return std::shared_ptr<shell::HeadlessApp>(std::move(*app));
}

// The window operations since `before` of them.
std::vector<std::string> ops_since(const shell::HeadlessApp& app, std::size_t before) {
  auto ops = app.window_ops();
  return std::vector<std::string>(ops.begin() + static_cast<std::ptrdiff_t>(before), ops.end());
}

std::vector<std::string> received(const shell::HeadlessApp& app) {
  std::vector<std::string> urls;
  for (const auto& e : app.emitted()) {
    if (e.event == "deep-link-received") urls.push_back(e.payload.get<std::string>());
  }
  return urls;
}

TEST(DeepLink, PayloadsWhileRunning) {
  struct Case {
    const char* name;
    std::string payload;
    bool window_open;
    std::vector<std::string> events;
    std::vector<std::string> lines;  // of the target, in order
  } cases[] = {
      {"two URLs in order, the window left alone",
       R"(["vorn://auth/callback?token=secret#state", "VORN://b/2"])",
       true,
       {"vorn://auth/callback?token=secret#state", "vorn://b/2"},
       {"🔗 [DeepLink] Received URL while running: vorn://auth/callback",
        "🔗 [DeepLink] Received URL while running: vorn://b/2"}},
      {"no window: restore, then emit",
       R"(["vorn://user:pw@host:99/p?q=1"])",
       false,
       {"vorn://user:pw@host:99/p?q=1"},
       {"🔗 [DeepLink] No window (server mode); restoring UI for link",
        "🔗 [DeepLink] Received URL while running: vorn://host/p"}},
      {"invalid JSON", R"(["vorn://a")", false, {}, {}},
      {"not an array", R"("vorn://a")", false, {}, {}},
      {"an element not a text", R"(["vorn://a", 3])", false, {}, {}},
      {"an element not a URL", R"(["vorn://a", "not a url"])", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::testing::LogCapture log;
    // Main-thread work waits for pump(), as on the GTK thread.
    auto app = headless({"vorn"}, shell::HeadlessApp::MainThread::Queued);
    if (!c.window_open) { ASSERT_TRUE(app->request_close("main")); }
    const std::size_t before = app->window_ops().size();
    deep_link::on_deep_link_url(*app, c.payload);
    EXPECT_EQ(received(*app), c.events);
    EXPECT_EQ(log.find(kDeepLinkTarget, Level::Info), c.lines);
    EXPECT_TRUE(log.find(kDeepLinkTarget, Level::Error).empty());
    // The URLs went out before the window is rebuilt; an open window is
    // left alone.
    EXPECT_TRUE(ops_since(*app, before).empty());
    app->pump();
    const bool restored = !c.window_open && !c.events.empty();
    const std::vector<std::string> rebuilt = {"main:create", "main:focus"};
    EXPECT_EQ(ops_since(*app, before), restored ? rebuilt : std::vector<std::string>{});
  }
}

TEST(DeepLink, EmitFailuresAreLoggedAndTheRestGoOn) {
  vorn::testing::LogCapture log;
  EmitFailingApp app(headless({"vorn", "vorn://one", "vorn://two"}), "deep-link-received");
  deep_link::register_deep_link_handler(app);
  EXPECT_EQ(log.find(kDeepLinkTarget, Level::Error),
            (std::vector<std::string>{"🔗 [DeepLink] Failed to emit launch URL: event channel closed",
                                      "🔗 [DeepLink] Failed to emit launch URL: event channel closed"}));
  EXPECT_EQ(log.find(kDeepLinkTarget, Level::Info, "Handler registered").size(), 1u);
  log.clear();
  app.listeners().dispatch("deep-link://new-url", R"(["vorn://a", "vorn://b"])");
  EXPECT_EQ(log.find(kDeepLinkTarget, Level::Error),
            (std::vector<std::string>{"🔗 [DeepLink] Failed to emit URL to frontend: event channel closed",
                                      "🔗 [DeepLink] Failed to emit URL to frontend: event channel closed"}));
  EXPECT_EQ(log.find(kDeepLinkTarget, Level::Info, "Received URL while running").size(), 2u);
}

// The links the process was started with are emitted during setup, before
// the listener is registered; other arguments are not links.
TEST(DeepLink, LaunchLinksAreEmittedAtSetup) {
  vorn::testing::LogCapture log;
  auto app = headless({"/usr/bin/vorn", "vorn://open/item?token=abc", "--safe-mode", "https://a.example/x",
                       "Vorn:Other", "vorn"});
  deep_link::register_deep_link_handler(*app);
  EXPECT_EQ(received(*app), (std::vector<std::string>{"vorn://open/item?token=abc", "vorn:Other"}));
  EXPECT_EQ(log.find(kDeepLinkTarget, Level::Info),
            (std::vector<std::string>{"🔗 [DeepLink] App launched with URL: vorn://open/item",
                                      "🔗 [DeepLink] App launched with URL: vorn:Other",
                                      "🔗 [DeepLink] Handler registered"}));

  // The listener is in place: a later launch's links arrive as events.
  app->clear_emitted();
  app->state<shell::DeepLinkService>()->take_launch(*app, {"vorn", "--x", "vorn://later"});
  app->state<shell::DeepLinkService>()->take_launch(*app, {"vorn", "--no-links"});
  EXPECT_EQ(received(*app), std::vector<std::string>{"vorn://later"});

  // Without the deep-link service: no launch links, the handler still registers.
  vorn::testing::LogCapture bare_log;
  shell::AppContext ctx;
  ctx.windows = {shell::WindowConfig{}};
  auto bare = std::move(*shell::HeadlessApp::build(shell::AppBuilder{}, std::move(ctx)));
  deep_link::register_deep_link_handler(*bare);
  EXPECT_TRUE(bare->emitted().empty());
  EXPECT_EQ(bare_log.find(kDeepLinkTarget, Level::Info), std::vector<std::string>{"🔗 [DeepLink] Handler registered"});
}

TEST(DeepLink, LogShowsSchemeHostAndPathOnly) {
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"vorn://user:pw@host:99/p/q?token=t#frag", "vorn://host/p/q"},
      {"vorn:opaque/path?x=1#y", "vorn:opaque/path"},
      {"https://u:p@a.example:8443/cb?code=1", "https://a.example/cb"},
      {"file:///tmp/a?b", "file:///tmp/a"},
  };
  for (const auto& c : cases) {
    auto u = url::Url::parse(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(deep_link::loggable(*u), c.logged) << c.url;
  }
}

TEST(DeepLink, SecondInstanceFocusesTheWindowOrRestoresIt) {
  vorn::testing::LogCapture log;
  auto app = headless({"vorn"});
  std::size_t before = app->window_ops().size();
  deep_link::on_second_instance(*app, {"vorn", "vorn://ignored"}, "/");
  EXPECT_EQ(ops_since(*app, before), (std::vector<std::string>{"main:focus", "main:unminimize", "main:show"}));

  ASSERT_TRUE(app->request_close("main"));
  app->state<server_mode::ServerModeState>()->in_server_mode = true;
  before = app->window_ops().size();
  deep_link::on_second_instance(*app, {"vorn"}, "/");
  EXPECT_FALSE(app->state<server_mode::ServerModeState>()->in_server_mode);
  EXPECT_EQ(ops_since(*app, before).front(), "main:create");
  EXPECT_EQ(log.find(kDeepLinkTarget, Level::Info),
            (std::vector<std::string>{"🪟 Brought existing Vorn window to focus (single instance)",
                                      "🪟 Restored Vorn window from server mode (single instance)"}));
  // The arguments are not looked at here.
  EXPECT_TRUE(received(*app).empty());
}

// The application's plugins over a real socket: a later launch reaches the
// first one's focus line and its link arrives as "deep-link-received".
TEST(DeepLink, SecondLaunchReachesTheRunningApplication) {
  TempDir runtime;
  // The playback queue starts its host task on the shared runtime.
  vorn::rt::ScopedGlobalRuntime queue_runtime(vorn::rt::Runtime::create());
  vorn::testing::LogCapture log;
  std::atomic<int> handed_over{0};
  shell::AppBuilder builder;
  app_builder::register_shell_plugins(builder, {.instance_folder = runtime.path(),
                                                .on_handed_over = [&] { ++handed_over; },
                                                .launch_args = std::vector<std::string>{"vorn"}});
  auto built = shell::HeadlessApp::build(std::move(builder), context_with_scheme());
  ASSERT_TRUE(built) << built.error();
  auto& app = **built;
  deep_link::register_deep_link_handler(app);

  // A second application built the same way is handed over and not built.
  shell::AppBuilder second;
  app_builder::register_shell_plugins(second, {.instance_folder = runtime.path(),
                                               .on_handed_over = [&] { ++handed_over; }});
  auto refused = shell::HeadlessApp::build(std::move(second), context_with_scheme());
  ASSERT_FALSE(refused);
  EXPECT_EQ(handed_over.load(), 1);

  auto launch = shell::SingleInstance::claim({.folder = runtime.path()},
                                             {{"vorn", "vorn://item/7?token=abc"}, "/home"}, {});
  ASSERT_TRUE(launch) << launch.error();
  EXPECT_EQ(launch->role, shell::SingleInstance::Role::Secondary);
  for (auto until = std::chrono::steady_clock::now() + 20s;
       received(app).size() < 1 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(received(app), std::vector<std::string>{"vorn://item/7?token=abc"});
  EXPECT_EQ(log.find(kDeepLinkTarget, Level::Info, "Brought existing Vorn window to focus (single instance)").size(), 2u);
  EXPECT_TRUE(log.find(kDeepLinkTarget, Level::Info, "token").empty());
}

}  // namespace
