// The application builder's plugin list and context thread, and the
// generated context record.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app_builder.hpp"
#include "app/context.hpp"
#include "lifecycle/exit_shutdown.hpp"
#include "plugin_host/registry/plugin_registry.hpp"
#include "lifecycle/server_mode/server_mode.hpp"
#include "lifecycle/server_mode/state.hpp"
#include "temp_dir.hpp"
#include "tests/events/log_capture.hpp"
#include "vorn/runtime/limits.hpp"
#include "vorn/base/panic.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/shell/headless/headless.hpp"
#include "vorn/web/assets.hpp"

namespace {

using namespace vorn;
using nlohmann::json;

// Builds headless applications and checks what the application builder puts into them: the plugin
// list, the handlers for schemes, menus and windows, the generated context and the reaction to
// exit events. The first half looks at each built application from outside, through invocations,
// scheme requests and record fields. The exit tests share ExitFixture, which sets up a global
// runtime, the server mode flags and a registry with one CountingPlugin; they send run events to
// on_run_event and read the returned event, the shutdown count and the log. The runtime must be in
// place before the application is built and must outlive it.
TEST(AppBuilder, ShellPluginsInTheirOrderRefuseClearly) {
  // Declared first and so destroyed last: the directory is still there while the application and
  // the runtime are torn down.
  test_support::TempDir runtime;
  // The playback queue starts its host task on the shared runtime.
  vorn::rt::ScopedGlobalRuntime queue_runtime(vorn::rt::Runtime::create());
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
  // The texts tell how far a call got. A missing key means plugin and command were both found;
  // "Command ... not found" means the plugin answered but lacks the command; "plugin image not
  // found" fits a name absent from the list above.
  struct Case {
    std::string command;
    std::string error;
  } cases[] = {
      {"plugin:opener|open_url", "command open_url missing required key url"},
      {"plugin:deep-link|register", "Command register not found"},
      {"plugin:updater|download", "plugin:updater|download is not provided by this shell"},
      {"plugin:global-shortcut|register", "plugin global-shortcut has no command register in this build"},
      {"plugin:image|new", "plugin image not found"},
      {"plugin:auth-session|nope", "Command nope not found"},
      {"plugin:oauth|nope", "Command nope not found"},
      {"plugin:oauth|cancel", "command cancel missing required key port"},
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

  // "vorn-pin": answered by a runtime task through the web trust. The
  // application's page without a trusted server is refused for that; any
  // other requester for being outside the application.
  auto body_of = [](const shell::SchemeResponse& r) { return std::string(r.body.begin(), r.body.end()); };
  auto pin = app->request_scheme("vorn-pin", {.uri = "vorn-pin://server/https:/10.0.0.5:8443/api/media",
                                              .window_label = "main",
                                              .page_url = "vorn-app://localhost/index.html"});
  // The wait is bounded because the answer comes from another thread: a lost reply then fails the
  // test instead of hanging it in get().
  ASSERT_EQ(pin.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto response = pin.get();
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(body_of(response), "refusing TLS with no pinned certificate");
  // Address and page are the same as above and only the window label differs, so the label alone
  // puts this request outside the application.
  auto outside = app->request_scheme("vorn-pin", {.uri = "vorn-pin://server/https:/10.0.0.5:8443/api/media",
                                                  .window_label = "other",
                                                  .page_url = "vorn-app://localhost/index.html"});
  ASSERT_EQ(outside.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(body_of(outside.get()), "vorn-pin request from outside the application");

  // Unknown application commands fall through to the shell's refusal.
  auto r = app->invoke(shell::HeadlessApp::main_origin(), "no_such_command").get();
  EXPECT_EQ(r.value, "Command no_such_command not found");

  // Menu ids other than "show-logs" do nothing; closes go ahead while server
  // mode does not take the window.
  app->activate_menu_item("tray-quit");
  EXPECT_TRUE(app->request_close("other"));
  EXPECT_TRUE(app->request_close("main"));
  // request_close returning true says the close was not held back; this confirms that the window
  // is really gone and not merely hidden.
  EXPECT_EQ(app->get_window("main"), nullptr);
  // Covers everything above at once: neither the menu id nor the two closes may have sent an event
  // to the pages.
  EXPECT_TRUE(app->emitted().empty());
}

TEST(AppContext, RecordDescribesTheApplication) {
  const auto& assets = web::embedded_assets();
  shell::AppContext c = context::generate_context(assets);
  EXPECT_EQ(c.product_name, "vorn");
  EXPECT_EQ(c.executable_name, c.product_name);
  EXPECT_EQ(c.version, "1.5.3");
  EXPECT_EQ(c.package.version, "1.5.3");
  // The crate name is capitalised while the product name is not, so one cannot be filled in from
  // the other.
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
  // The oauth plugin is registered all the same, so it has to start without a configuration entry.
  EXPECT_EQ(c.plugin_config.count("oauth"), 0u);
  EXPECT_EQ(c.plugin_config.at("shell"), json({{"open", true}}));
  EXPECT_EQ(c.plugin_config.at("deep-link")["desktop"]["schemes"], json::array({"vorn"}));
  // The reference is const, and operator[] on a const json requires the key to exist; a removed
  // key is a broken precondition here, not a null value.
  const auto& updater = c.plugin_config.at("updater");
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(updater["$comment"].get<std::string>().size(), 388u);
  EXPECT_TRUE(updater["endpoints"][0].get<std::string>().ends_with("/check/latest.json"));
  EXPECT_EQ(c.default_icon.width, 32);
  // Four bytes per pixel: 4096 / 4 = 1024 pixels, which at a width of 32 gives 32 rows.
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
  // A plain variable written on the other thread. Reading it afterwards relies on
  // create_context_on_thread not returning before the callback has finished.
  std::thread::id ran_on;
  shell::AppContext c = app_builder::create_context_on_thread([&] {
    ran_on = std::this_thread::get_id();
    shell::AppContext ctx;
    ctx.product_name = "made";
    return ctx;
  });
  EXPECT_EQ(c.product_name, "made");
  // The calling thread is still running, so its id cannot have been reused for the other thread
  // and the comparison is meaningful.
  EXPECT_TRUE(ran_on != caller);
}

TEST(AppContext, PanicOnTheContextThreadExits101) {
  // The threadsafe style runs the test binary again for the death test instead of only forking,
  // which matters in a process whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The lambda names its return type because it has no return statement and would otherwise be
  // deduced as returning void. The expected text is a pattern matched against stderr, so other
  // output before it does no harm.
  EXPECT_EXIT((void)app_builder::create_context_on_thread([]() -> shell::AppContext {
                vorn::panic("context data is broken");
              }),
              ::testing::ExitedWithCode(101),
              "the generated application context panicked during creation: context data is broken\n");
}

}  // namespace

// ----- exit requests (on_run_event) -----

namespace {

namespace api = vorn::plugin_api;
namespace registry = vorn::plugins::registry;
using vorn::log::Level;

/// Counts its shutdown() calls; with a gate, shutdown() waits until the gate
/// opens (a plugin slow to shut down).
class CountingPlugin final : public api::Plugin {
 public:
  // Shared between the test and the plugin, so it stays valid for a shutdown() that is still
  // waiting. Once open it stays open, and later calls pass straight through.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
      // The flag changes under the mutex, so a waiter cannot check it, miss the notification and
      // then sleep for good.
      std::lock_guard lock(m);
      open = true;
      cv.notify_all();
    }
  };
  CountingPlugin(std::atomic<int>* shutdowns, std::shared_ptr<Gate> gate) : shutdowns_(shutdowns), gate_(std::move(gate)) {}
  std::string metadata() const override {
    return R"({"id":"counting","name":"N","version":"1","description":"","author":""})";
  }
  api::PluginResult<void> initialize(std::unique_ptr<api::PluginHostContext>) override { return {}; }
  api::PluginResult<void> post_init() override { return {}; }
  api::PluginResult<void> shutdown() override {
    if (gate_) {
      std::unique_lock lock(gate_->m);
      gate_->cv.wait(lock, [&] { return gate_->open; });
    }
    // Counted after the gate, so a shutdown() that is still blocked reads as 0 and only a finished
    // one as 1.
    shutdowns_->fetch_add(1);
    return {};
  }
  std::vector<api::PluginCommand> commands() override { return {}; }

 private:
  // Points into the fixture, which therefore has to outlive any running shutdown().
  std::atomic<int>* shutdowns_;
  std::shared_ptr<Gate> gate_;
};

/// A headless application as setup leaves it for the exit path: the server
/// mode flags and a registry with one plugin.
struct ExitFixture {
  // The member initialisers run before this body, so the global runtime is already set when the
  // application is built.
  explicit ExitFixture(std::shared_ptr<CountingPlugin::Gate> gate = nullptr) {
    app = std::move(*shell::HeadlessApp::build(shell::AppBuilder{}, shell::AppContext{}));
    server_mode::init_server_mode(*app);
    server = app->state<server_mode::ServerModeState>();
    auto reg = registry::PluginRegistry::create(registry::SessionStrikes::create());
    registry::RegisteredPlugin record;
    record.id = "counting";
    record.statically_linked = true;
    record.instance = std::make_shared<registry::LockedInstance>(
        std::make_unique<registry::PluginInstance>(std::make_unique<CountingPlugin>(&shutdowns, std::move(gate))));
    // EXPECT is used because ASSERT returns from the enclosing function, which a constructor does
    // not allow. Nothing else knows this registry yet, so try_lock finds it free.
    EXPECT_TRUE(reg->try_lock().value()->register_plugin(std::move(record), {}));
    app->manage(reg);
  }
  // An empty code stands for the last window closing, a number for an explicit exit. The handler
  // writes its decision into the event, which is why the event is returned after the call.
  shell::RunEvent exit_requested(std::optional<int> code) {
    shell::RunEvent event{shell::RunEvent::Kind::ExitRequested};
    event.exit_code = code;
    app->send_run_event(&app_builder::on_run_event, event);
    return event;
  }

  // Member order matters: members are destroyed in reverse, so the application and its plugin go
  // first, while the counter and the runtime they use still exist.
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 2});
  rt::ScopedGlobalRuntime scoped{runtime};
  std::atomic<int> shutdowns{0};
  std::unique_ptr<shell::HeadlessApp> app;
  std::shared_ptr<server_mode::ServerModeState> server;
};

constexpr const char* kTarget = "Vorn::app_builder";

TEST(ExitRequest, LastWindowClosedInServerModeStaysResident) {
  vorn::testing::LogCapture logs;
  ExitFixture f;
  f.server->in_server_mode = true;
  EXPECT_TRUE(f.exit_requested(std::nullopt).prevent_exit);
  EXPECT_FALSE(f.server->shutting_down.load());
  EXPECT_EQ(f.shutdowns.load(), 0);
  // The comparison is exact, so it also shows that no line about shutting plugins down was logged
  // at this level.
  EXPECT_EQ(logs.find(kTarget, Level::Info),
            (std::vector<std::string>{"🫥 Last window closed; staying resident in tray server mode"}));
}

// Every other request shuts the plugins down once, before the exit goes
// on; the teardown on the Exit event does not shut them down again.
TEST(ExitRequest, OtherRequestsShutPluginsDownOnceBeforeTheExit) {
  // The exit is held back only with no code, in server mode and not yet shutting down. Each row
  // breaks exactly one of these: the mode is off, the code is 0, or the flag is already set.
  struct Case {
    const char* name;
    std::optional<int> code;
    bool in_server_mode;
    bool shutting_down;
  } cases[] = {
      {"last window closed, close-to-tray off", std::nullopt, false, false},
      {"exit with a code while in server mode (tray quit)", 0, true, false},
      {"already shutting down", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::testing::LogCapture logs;
    ExitFixture f;
    f.server->in_server_mode = c.in_server_mode;
    f.server->shutting_down = c.shutting_down;
    EXPECT_FALSE(f.exit_requested(c.code).prevent_exit);
    EXPECT_TRUE(f.server->shutting_down.load());
    // Already 1 when the handler returns, so the exit waited for the plugin. In the third row the
    // flag was set beforehand and the plugin is still shut down.
    EXPECT_EQ(f.shutdowns.load(), 1);
    EXPECT_EQ(logs.find(kTarget, Level::Info),
              (std::vector<std::string>{"🛑 Exit requested, shutting down plugins...",
                                        "✅ All plugins shut down successfully"}));
    EXPECT_TRUE(logs.find(kTarget, Level::Error).empty());

    shell::RunEvent exit{shell::RunEvent::Kind::Exit};
    f.app->send_run_event(&app_builder::on_run_event, exit);
    EXPECT_EQ(f.shutdowns.load(), 1);
  }
}

TEST(ExitRequest, PluginStillShuttingDownAtTheLimitLetsTheExitGoOn) {
  vorn::testing::LogCapture logs;
  // Shortens the wait to 300 ms for this scope, which is the 0.3s in the message expected below.
  rt::ScopedLimitOverride quick(rt::kExitWait, std::chrono::milliseconds(300));
  auto gate = std::make_shared<CountingPlugin::Gate>();
  ExitFixture f(gate);
  EXPECT_FALSE(f.exit_requested(std::nullopt).prevent_exit);
  EXPECT_EQ(logs.find(kTarget, Level::Error),
            (std::vector<std::string>{"Plugin shutdown timed out after 0.3s; continuing exit"}));
  // The Exit event would now end the process instead of freeing what the
  // running shutdown() uses.
  EXPECT_TRUE(app_builder::exit_shutdown_left_running(*f.app));
  EXPECT_EQ(f.shutdowns.load(), 0);
  // The plugin must finish before the test returns, because its shutdown() still writes to the
  // counter inside the fixture. The loop allows up to 500 x 10 ms = 5 s and waits for the success
  // line, which follows the count, so the counter can be read right after.
  gate->release();
  for (int i = 0; i < 500 && logs.find(kTarget, Level::Info, "✅ All plugins").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(f.shutdowns.load(), 1);
}

}  // namespace
