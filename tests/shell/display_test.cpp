// The real GTK shell under a display (Xvfb): the embedded page talks to the
// core through the bridge, and the `vorn` program opens its window.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "app/context.hpp"
#include "fake_media_server.hpp"
#include "test_certificate.hpp"
#include "tests/boot/tray_host.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/shell/core/builder.hpp"
#include "vorn/shell/gtk/diagnostics.hpp"
#include "vorn/shell/plugins/dialog_plugin.hpp"
#include "vorn/web/assets.hpp"
#include "media_client/web_trust.hpp"

extern char** environ;

namespace {

using namespace vorn;
using nlohmann::json;
using namespace std::chrono_literals;

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Visible windows of process `pid` titled exactly `title`: their "WxH"
// sizes. (Other tests may show windows on the same display.)
std::vector<std::string> window_sizes(pid_t pid, const std::string& title) {
  std::string out = run_capture("xdotool search --all --onlyvisible --pid " + std::to_string(pid) + " --name '^" + title +
                                "$' 2>/dev/null | sort -u | while read w; do xdotool getwindowgeometry $w; done");
  std::vector<std::string> sizes;
  std::regex geometry("Geometry: ([0-9]+x[0-9]+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), geometry); it != std::sregex_iterator(); ++it) {
    sizes.push_back((*it)[1]);
  }
  return sizes;
}

// Standard deviation of the pixels of a screenshot's top-left `region`
// ("WxH"): 0 when that part of the screen is one flat colour.
double screen_deviation(const std::filesystem::path& png, const std::string& region) {
  run_capture("import -window root " + png.string() + " 2>/dev/null");
  std::string out = run_capture("convert " + png.string() + " -crop " + region +
                                "+0+0 -format '%[fx:standard_deviation]' info: 2>/dev/null");
  return out.empty() ? 0.0 : std::stod(out);
}

// The page-side script of the bridge test, run on the embedded page: it calls
// the core and reports through a test command, then tries to leave for a
// "vorn-pin" page and tells the core where it is half a second later.
constexpr const char* kPageScript = R"JS(
(function () {
  function settle(p) { return p.then(function (v) { return { ok: true, v: v }; }, function (e) { return { ok: false, v: e }; }); }
  window.addEventListener("DOMContentLoaded", async function () {
    var V = window.__VORN__;
    if (location.protocol === "vorn-app:") {
      var out = {};
      // What any page of the view can post: the message handler itself,
      // without the bridge.
      out.forged = await window.webkit.messageHandlers.vorn.postMessage(JSON.stringify(
          { kind: "invoke", cmd: "test_version", args: {}, url: location.href, token: "0" })).then(JSON.parse);
      out.later = await settle(V.invoke("test_later"));
      await new Promise(function (resolve) {
        var image = new Image();
        image.onload = image.onerror = resolve;
        image.src = "vorn-pin://localhost/later";
      });
      out.version = await settle(V.invoke("test_version"));
      out.missing = await settle(V.invoke("no_such_command"));
      out.missingPlugin = await settle(V.invoke("plugin:native-render|native_render_create"));
      out.denied = await settle(V.invoke("plugin:process|exit"));
      out.raw = await settle(V.invoke("test_raw", new Uint8Array([1, 2, 3, 250])));
      out.held = V.invoke("test_hold").then(function () {}, function () {});
      var got = new Promise(function (resolve) {
        var un = V.listen("test:core-event", function (e) { un(); resolve(e.payload); });
      });
      var gotThroughWindow = new Promise(function (resolve) {
        var un = V.listen("test:window-event", function (e) { un(); resolve(e.payload); });
      });
      await V.invoke("test_emit", { value: 42 });
      out.event = await got;
      out.windowEvent = await gotThroughWindow;
      delete out.held;
      await V.invoke("test_report", out);
      location.href = "vorn-pin://localhost/foreign.html";
      setTimeout(function () { V.invoke("test_stayed", { href: location.href }); }, 500);
    }
  });
})();
)JS";

struct BridgeRun {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;  // the page stayed or left (and, at the end: in time)
  json page_report;
  std::string stayed_on;
  bool foreign_requested = false;
  std::vector<std::pair<std::string, std::string>> image_requesters;  // window, page URL
  std::vector<std::pair<std::string, std::string>> refused;  // window, URL
  std::vector<shell::Responder> held;
  std::vector<std::thread> answerers;
  std::vector<std::string> sizes;

  void finish() {
    {
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
  }
};

// Answers from another thread that keeps its copy of the answer a while, as
// a runtime task does whose frame outlives its answer.
template <class Responder, class Answer>
void answer_from_thread(BridgeRun& run, Responder responder, Answer answer) {
  std::lock_guard lock(run.m);
  run.answerers.emplace_back([responder = std::move(responder), answer = std::move(answer)] {
    responder(answer);
    std::this_thread::sleep_for(100ms);
  });
}

TEST(ShellDisplay, PageTalksToTheCoreThroughTheBridge) {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  auto run = std::make_shared<BridgeRun>();
  const shell::WebKitReleaseCounts released_before = shell::webkit_release_counts();

  shell::AppBuilder builder;
  builder.on_navigation_refused([run](shell::AppHandle&, const std::string& window, const std::string& url) {
    std::lock_guard lock(run->m);
    run->refused.emplace_back(window, url);
  });
  builder.invoke_handler([run](shell::Invoke& call) {
    if (call.command == "test_later") {
      answer_from_thread(*run, [r = call.responder](const std::string& v) { r.resolve(v); }, std::string("later"));
      return true;
    }
    if (call.command == "test_stayed") {
      {
        std::lock_guard lock(run->m);
        run->stayed_on = (*call.json_args())["href"].get<std::string>();
      }
      call.responder.resolve(nullptr);
      run->finish();
      return true;
    }
    if (call.command == "test_raw") {
      const auto* raw = call.raw_args();
      call.responder.resolve(raw != nullptr ? json(*raw) : json("not raw"));
      return true;
    }
    if (call.command == "test_hold") {
      std::lock_guard lock(run->m);
      run->held.push_back(call.responder);
      return true;
    }
    if (call.command == "test_emit") {
      // Emitted from another thread, as tasks do.
      shell::AppHandle* app = call.app;
      json value = (*call.json_args())["value"];
      // And through a window's handle, as a server thread that keeps only
      // the calling window does.
      std::thread([app, value, window = app->get_window("main"), r = call.responder] {
        r.resolve(app->emit("test:core-event", json{{"value", value}}).has_value() && window &&
                  window->emit("test:window-event", json{{"value", value}}).has_value());
      }).join();
      return true;
    }
    if (call.command == "test_report") {
      {
        std::lock_guard lock(run->m);
        run->page_report = *call.json_args();
        // Measured while the window shows the embedded page, on a thread the
        // watcher joins before it closes the window: the page's last message
        // comes only half a second later, which the two xdotool runs can
        // outlast on a loaded machine.
        run->answerers.emplace_back([run] {
          auto sizes = window_sizes(getpid(), "Vorn");
          std::lock_guard lock(run->m);
          run->sizes = sizes;
        });
      }
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.command == "test_version") {
      call.responder.resolve(call.app->context().version);
      return true;
    }
    return false;
  });
  builder.register_async_scheme("vorn-pin", [run](shell::SchemeRequest request, shell::SchemeResponder responder) {
    if (request.uri.find("/foreign.html") != std::string::npos) {
      {
        std::lock_guard lock(run->m);
        run->foreign_requested = true;
      }
      shell::SchemeResponse page = shell::SchemeResponse::text(200, "<!doctype html><title>foreign</title><p>x</p>");
      page.mime_type = "text/html";
      responder.respond(page);
      run->finish();
      return;
    }
    if (request.uri.find("/later") != std::string::npos) {
      {
        std::lock_guard lock(run->m);
        run->image_requesters.emplace_back(request.window_label, request.page_url);
      }
      answer_from_thread(*run, [responder](const shell::SchemeResponse& r) { responder.respond(r); },
                         shell::SchemeResponse::text(204, ""));
      return;
    }
    responder.respond(shell::SchemeResponse::text(404, ""));
  });

  shell::AppContext ctx = context::generate_context(web::embedded_assets());
  ctx.init_scripts.emplace_back(kPageScript);
  auto app = std::move(builder).build(std::move(ctx));
  ASSERT_TRUE(app) << app.error();
  shell::AppHandle& handle = (*app)->handle();

  std::thread watcher([run, &handle] {
    std::unique_lock lock(run->m);
    bool finished = run->cv.wait_for(lock, 90s, [&] { return run->done; });
    run->done = finished;
    auto held = run->held;
    auto answerers = std::move(run->answerers);
    lock.unlock();
    for (auto& t : answerers) t.join();
    // The window goes away while a request is still held; answering it later
    // must not reach a dead page or crash.
    if (auto main = handle.get_window("main")) main->destroy();
    std::this_thread::sleep_for(200ms);
    for (auto& r : held) r.resolve("too late");
    handle.request_exit(finished ? 0 : 3);
  });
  (void)(*app)->run([](shell::AppHandle&, shell::RunEvent&) {});
  watcher.join();
  app->reset();
  std::size_t held = 0;
  {
    std::lock_guard lock(run->m);
    held = run->held.size();
    run->held.clear();
  }
  // Every reply and scheme request, its JSC context included, went back to
  // the GTK thread to be released, whichever thread answered or dropped it.
  const shell::WebKitReleaseCounts released = shell::webkit_release_counts();
  EXPECT_EQ(released.off_gtk_thread - released_before.off_gtk_thread, 0u);
  EXPECT_GE(released.on_gtk_thread - released_before.on_gtk_thread, 10u);

  std::lock_guard lock(run->m);
  ASSERT_TRUE(run->done) << "the page neither stayed nor left in time";
  const json& r = run->page_report;
  SCOPED_TRACE(r.dump());
  EXPECT_EQ(r["version"], json({{"ok", true}, {"v", "1.5.3"}}));
  EXPECT_EQ(r["missing"], json({{"ok", false}, {"v", "Command no_such_command not found"}}));
  EXPECT_EQ(r["missingPlugin"], json({{"ok", false}, {"v", "plugin native-render not found"}}));
  EXPECT_EQ(r["denied"], json({{"ok", false}, {"v", "Command plugin:process|exit not allowed by ACL"}}));
  EXPECT_EQ(r["raw"], json({{"ok", true}, {"v", {1, 2, 3, 250}}}));
  EXPECT_EQ(r["event"], json({{"value", 42}}));
  EXPECT_EQ(r["windowEvent"], json({{"value", 42}}));
  EXPECT_EQ(r["later"], json({{"ok", true}, {"v", "later"}}));
  // A message without the window's token is refused, although the view
  // shows the embedded page when it is handled.
  EXPECT_EQ(r["forged"], json({{"ok", false}, {"value", "Command test_version not allowed by ACL"}}));
  // "main" did not leave the embedded interface, and the application was
  // told of the URL.
  EXPECT_FALSE(run->foreign_requested);
  EXPECT_EQ(run->stayed_on, "vorn-app://localhost/index.html");
  EXPECT_EQ(run->refused, (std::vector<std::pair<std::string, std::string>>{
                              {"main", "vorn-pin://localhost/foreign.html"}}));
  // A scheme request names the window and the page it came from.
  EXPECT_EQ(run->image_requesters, (std::vector<std::pair<std::string, std::string>>{
                                       {"main", "vorn-app://localhost/index.html"}}));
  EXPECT_EQ(held, 1u);
  EXPECT_EQ(run->sizes, std::vector<std::string>{"1280x720"});
}

// The page-side script of the late-reply test: rounds of calls that the core
// answers only after WebKit has dropped the JS context their messages came in
// (it does so after 10 s without use), each answer checked, then a quiet spell
// in which WebKit drops the context of the answers too.
constexpr const char* kLatePageScript = R"JS(
(function () {
  window.addEventListener("DOMContentLoaded", async function () {
    if (location.protocol !== "vorn-app:") return;
    var V = window.__VORN__;
    var wrong = [];
    var ROUNDS = LATE_ROUNDS, CALLS = LATE_CALLS;
    for (var round = 0; round < ROUNDS; ++round) {
      var calls = [];
      for (var i = 0; i < CALLS; ++i) {
        calls.push(V.invoke("test_late", { n: round * CALLS + i }).then(
            function (v) { return v; }, function (e) { return "refused: " + e; }));
      }
      var got = await Promise.all(calls);
      got.forEach(function (v, i) { if (v !== "late " + (round * CALLS + i)) wrong.push(v); });
      await new Promise(function (resolve) { setTimeout(resolve, round + 1 < ROUNDS ? 1000 : 11000); });
    }
    await V.invoke("test_report", { wrong: wrong });
  });
})();
)JS";

struct LateRun {
  static constexpr int kRounds = 3;
  static constexpr int kCalls = 100;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<json> report;
  std::vector<std::pair<int, shell::Responder>> held;  // the round's calls, answered together
  std::vector<std::thread> answerers;
};

// Answers that come after WebKit dropped their messages' JS context reach the
// page, and leave nothing behind that crashes WebKit when it drops the
// contexts that followed.
TEST(ShellDisplay, AnswersLaterThanWebKitKeepsTheirMessagesContext) {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  auto run = std::make_shared<LateRun>();
  shell::AppBuilder builder;
  builder.invoke_handler([run](shell::Invoke& call) {
    if (call.command == "test_late") {
      std::lock_guard lock(run->m);
      run->held.emplace_back((*call.json_args())["n"].get<int>(), call.responder);
      if (run->held.size() < static_cast<std::size_t>(LateRun::kCalls)) return true;
      // The whole round has come: nothing uses WebKit's context until the
      // answers, so WebKit drops it meanwhile.
      run->answerers.emplace_back([round = std::exchange(run->held, {})] {
        std::this_thread::sleep_for(11500ms);
        for (const auto& [n, responder] : round) responder.resolve("late " + std::to_string(n));
      });
      return true;
    }
    if (call.command == "test_report") {
      {
        std::lock_guard lock(run->m);
        run->report = *call.json_args();
        run->done = true;
      }
      call.responder.resolve(nullptr);
      run->cv.notify_all();
      return true;
    }
    return false;
  });
  shell::AppContext ctx = context::generate_context(web::embedded_assets());
  ctx.init_scripts.push_back("var LATE_ROUNDS = " + std::to_string(LateRun::kRounds) +
                             ", LATE_CALLS = " + std::to_string(LateRun::kCalls) + ";\n" + kLatePageScript);
  auto app = std::move(builder).build(std::move(ctx));
  ASSERT_TRUE(app) << app.error();
  shell::AppHandle& handle = (*app)->handle();

  std::thread watcher([run, &handle] {
    std::unique_lock lock(run->m);
    run->cv.wait_for(lock, 150s, [&] { return run->done; });
    auto answerers = std::move(run->answerers);
    lock.unlock();
    for (auto& t : answerers) t.join();
    handle.request_exit(0);
  });
  (void)(*app)->run([](shell::AppHandle&, shell::RunEvent&) {});
  watcher.join();
  app->reset();

  std::lock_guard lock(run->m);
  ASSERT_TRUE(run->report.has_value()) << "the page did not report in time";
  EXPECT_EQ((*run->report)["wrong"], json::array());
}

// The page-side script of the web-trust test: an image and a fetch through
// "vorn-pin" to the trusted server (PIN_BASE is replaced by its origin),
// reported through a test command, then an attempt to navigate "main" to a
// "vorn-pin" URL.
constexpr const char* kPinPageScript = R"JS(
(function () {
  window.addEventListener("DOMContentLoaded", async function () {
    if (location.protocol !== "vorn-app:") return;
    var V = window.__VORN__;
    function pin(path) { return "vorn-pin://server/?u=" + encodeURIComponent("PIN_BASE" + path); }
    var out = {};
    out.image = await new Promise(function (resolve) {
      var image = new Image();
      image.onload = function () { resolve({ loaded: true, width: image.naturalWidth, height: image.naturalHeight }); };
      image.onerror = function () { resolve({ loaded: false }); };
      image.src = pin("/picture.png");
    });
    try {
      var r = await fetch(pin("/blob.bin"));
      out.fetch = { status: r.status, type: r.headers.get("content-type"),
                    bytes: Array.from(new Uint8Array(await r.arrayBuffer())) };
    } catch (e) {
      out.fetch = { error: String(e) };
    }
    await V.invoke("test_report", out);
    location.href = pin("/page.html");
    setTimeout(function () { V.invoke("test_stayed", { href: location.href }); }, 500);
  });
})();
)JS";

// A 3x2 red PNG.
constexpr unsigned char kPicturePng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x03, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0x12, 0x16, 0xf1, 0x4d, 0x00, 0x00, 0x00, 0x10, 0x49,
    0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x41, 0x0c, 0x70, 0x16, 0x00, 0x41, 0xd2, 0x05, 0xfb,
    0x87, 0xf0, 0xb9, 0x48, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The embedded page reaches the trusted server through "vorn-pin" over the
// pinned client, its token added; "main" cannot be sent to a "vorn-pin" page.
TEST(ShellDisplay, EmbeddedPageReachesTheTrustedServerThroughVornPin) {
  namespace fms = vorn::fake_media_server;
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  const auto cert = vorn::test_support::make_test_certificate({.ip_addresses = {"127.0.0.2"}});
  fms::FakeMediaServer server(fms::Options{.address = "127.0.0.2", .tls = std::pair{cert.chain_pem(), cert.key_pem}});
  const std::string picture(reinterpret_cast<const char*>(kPicturePng), sizeof kPicturePng);
  const std::string blob("\x00\x01\x7f\x80\xfe\xff", 6);
  server.set_fault("/picture.png", fms::Fault::respond(200, picture, {{"Content-Type", "image/png"}}));
  server.set_fault("/blob.bin", fms::Fault::respond(200, blob, {{"Content-Type", "application/octet-stream"}}));

  auto runtime = rt::Runtime::create({});
  rt::ScopedGlobalRuntime scoped(runtime);
  web_trust::WebTrust trust;
  trust.apply_web_server_trust(server.base_url(), server.pin(), "tok-display");

  auto run = std::make_shared<BridgeRun>();
  shell::AppBuilder builder;
  builder.on_navigation_refused([run](shell::AppHandle&, const std::string& window, const std::string& url) {
    std::lock_guard lock(run->m);
    run->refused.emplace_back(window, url);
  });
  builder.invoke_handler([run](shell::Invoke& call) {
    if (call.command == "test_report") {
      std::lock_guard lock(run->m);
      run->page_report = *call.json_args();
    } else if (call.command == "test_stayed") {
      {
        std::lock_guard lock(run->m);
        run->stayed_on = (*call.json_args())["href"].get<std::string>();
      }
      run->finish();
    } else {
      return false;
    }
    call.responder.resolve(nullptr);
    return true;
  });
  builder.register_async_scheme("vorn-pin", [&trust, runtime](shell::SchemeRequest request,
                                                               shell::SchemeResponder responder) {
    runtime->spawn("vorn-pin", web_trust::handle_pin_request(trust, std::move(request), std::move(responder)));
  });
  shell::AppContext ctx = context::generate_context(web::embedded_assets());
  std::string script = kPinPageScript;
  script.replace(script.find("PIN_BASE"), 8, server.base_url());
  ctx.init_scripts.push_back(std::move(script));
  auto app = std::move(builder).build(std::move(ctx));
  ASSERT_TRUE(app) << app.error();
  shell::AppHandle& handle = (*app)->handle();
  std::thread watcher([run, &handle] {
    std::unique_lock lock(run->m);
    const bool finished = run->cv.wait_for(lock, 90s, [&] { return run->done; });
    lock.unlock();
    handle.request_exit(finished ? 0 : 3);
  });
  (void)(*app)->run([](shell::AppHandle&, shell::RunEvent&) {});
  watcher.join();
  app->reset();
  runtime->shutdown();

  std::lock_guard lock(run->m);
  ASSERT_TRUE(run->done) << "the page did not finish in time";
  const json& r = run->page_report;
  SCOPED_TRACE(r.dump());
  EXPECT_EQ(r["image"], json({{"loaded", true}, {"width", 3}, {"height", 2}}));
  EXPECT_EQ(r["fetch"], json({{"status", 200}, {"type", "application/octet-stream"},
                              {"bytes", {0, 1, 127, 128, 254, 255}}}));
  std::vector<std::string> asked;
  for (const auto& q : server.requests()) {
    asked.push_back(q.method + " " + q.path);
    EXPECT_EQ(q.authorization, "Bearer tok-display") << q.path;
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /picture.png", "GET /blob.bin"}));
  // The navigation was refused before any request: "main" stayed.
  EXPECT_EQ(run->stayed_on, "vorn-app://localhost/index.html");
  ASSERT_EQ(run->refused.size(), 1u);
  EXPECT_EQ(run->refused[0].first, "main");
  EXPECT_TRUE(run->refused[0].second.starts_with("vorn-pin://server/")) << run->refused[0].second;
}

// The `vorn` program itself: window "main" from the embedded files.
// The page-side script of the built-in plugins' test: the window getters, a
// file dialog (cancelled by the test), and a tray icon with a menu whose
// item the test's tray host clicks.
constexpr const char* kPluginPageScript = R"JS(
(function () {
  window.addEventListener("DOMContentLoaded", async function () {
    if (location.protocol !== "vorn-app:") return;
    var V = window.__VORN__;
    function settle(p) { return p.then(function (v) { return { ok: true, v: v }; }, function (e) { return { ok: false, v: e }; }); }
    var out = {};
    out.innerSize = await settle(V.invoke("plugin:window|inner_size"));
    out.outerSize = await settle(V.invoke("plugin:window|outer_size"));
    out.title = await settle(V.invoke("plugin:window|title"));
    out.visible = await settle(V.invoke("plugin:window|is_visible"));
    out.fullscreen = await settle(V.invoke("plugin:window|is_fullscreen"));
    out.monitor = await settle(V.invoke("plugin:window|current_monitor"));
    out.dialog = await settle(V.invoke("plugin:dialog|open", { title: "Pick a film" }));
    var item = await V.invoke("plugin:menu|new", { kind: "MenuItem", options: { id: "page-show", text: "Show the page" } });
    var menu = await V.invoke("plugin:menu|new", { kind: "Menu", options: { items: [item.rid] } });
    var activated = new Promise(function (resolve) {
      var un = V.listen("menu:activated", function (e) { un(); resolve(e.payload); });
    });
    out.tray = await settle(V.invoke("plugin:tray|new", { options: { id: "page-tray", menu: menu.rid, tooltip: "Vorn" } }));
    out.clicked = await V.invoke("test_click_tray");
    out.activated = await activated;
    await V.invoke("test_report", out);
  });
})();
)JS";

// Cancels the first dialog titled `title` that shows; GTK thread. Returns
// whether the source keeps polling.
struct DialogCanceller {
  std::string title;
  std::atomic<bool> cancelled{false};
  static gboolean poll(gpointer data) {
    auto* self = static_cast<DialogCanceller*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)) &&
          g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), self->title.c_str()) == 0) {
        gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
        self->cancelled = true;
      }
    }
    g_list_free(windows);
    return self->cancelled ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }
};

TEST(ShellDisplay, BuiltinPluginsAnswerFromTheRealWindowDialogAndTray) {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  // The tray host's own session bus, for everything this process does.
  vorn::boot_test::FakeTrayHost host(true);
  ASSERT_TRUE(host.ready());
  const std::string bus = host.bus_env();
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.substr(bus.find('=') + 1).c_str(), 1);
  // The host's bus goes before this process does: its end must not end the test.
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(session, nullptr);
  g_dbus_connection_set_exit_on_close(session, FALSE);

  auto run = std::make_shared<BridgeRun>();
  std::vector<vorn::boot_test::TrayMenuEntry> tray_menu;
  std::thread clicker;
  shell::AppBuilder builder;
  builder.plugin(shell::dialog_plugin(shell::gtk_dialogs()));
  builder.invoke_handler([&, run](shell::Invoke& call) {
    if (call.command == "test_click_tray") {
      // The host reads the item's menu over the bus and clicks its entry,
      // as a desktop panel does.
      clicker = std::thread([&, r = call.responder] {
        bool clicked = false;
        // The menu is exported a moment after the item registers.
        for (auto until = std::chrono::steady_clock::now() + 20s;
             !clicked && host.wait_for_item() && std::chrono::steady_clock::now() < until;) {
          tray_menu = host.menu();
          for (const auto& e : tray_menu) {
            if (e.label == "Show the page") clicked = host.click(e.id);
          }
          if (!clicked) std::this_thread::sleep_for(100ms);
        }
        r.resolve(clicked);
      });
      return true;
    }
    if (call.command == "test_report") {
      {
        std::lock_guard lock(run->m);
        run->page_report = *call.json_args();
      }
      call.responder.resolve(nullptr);
      run->finish();
      return true;
    }
    return false;
  });
  shell::AppContext ctx = context::generate_context(web::embedded_assets());
  ctx.init_scripts.emplace_back(kPluginPageScript);
  auto app = std::move(builder).build(std::move(ctx));
  ASSERT_TRUE(app) << app.error();
  shell::AppHandle& handle = (*app)->handle();
  DialogCanceller canceller{"Pick a film"};
  handle.post_main([&canceller] { g_timeout_add(50, &DialogCanceller::poll, &canceller); });

  std::thread watcher([run, &handle] {
    std::unique_lock lock(run->m);
    run->done = run->cv.wait_for(lock, 90s, [&] { return run->done; });
    lock.unlock();
    handle.request_exit(0);
  });
  (void)(*app)->run([](shell::AppHandle&, shell::RunEvent&) {});
  watcher.join();
  if (clicker.joinable()) clicker.join();
  app->reset();

  std::lock_guard lock(run->m);
  ASSERT_TRUE(run->done) << "the page did not report in time";
  const json& r = run->page_report;
  SCOPED_TRACE(r.dump());
  // The window as the display has it: 1280x720 content, framed by nothing
  // (Xvfb runs no window manager), on the one 1920x1080 screen.
  EXPECT_EQ(r["innerSize"], json({{"ok", true}, {"v", {{"width", 1280}, {"height", 720}}}}));
  EXPECT_GE(r["outerSize"]["v"]["width"].get<int>(), 1280);
  EXPECT_EQ(r["title"], json({{"ok", true}, {"v", "Vorn"}}));
  EXPECT_EQ(r["visible"], json({{"ok", true}, {"v", true}}));
  EXPECT_EQ(r["fullscreen"], json({{"ok", true}, {"v", false}}));
  EXPECT_EQ(r["monitor"]["v"]["size"], json({{"width", 1920}, {"height", 1080}}));
  // The real file dialog showed and its cancel answered the call with null.
  EXPECT_TRUE(canceller.cancelled.load());
  EXPECT_EQ(r["dialog"], json({{"ok", true}, {"v", nullptr}}));
  // The tray icon reached the host with the page's menu, and its click came back to the page.
  EXPECT_EQ(r["tray"]["v"]["id"], "page-tray");
  ASSERT_EQ(tray_menu.size(), 1u);
  EXPECT_EQ(tray_menu[0].label, "Show the page");
  EXPECT_EQ(r["clicked"], true);
  EXPECT_EQ(r["activated"], json({{"id", "page-show"}}));
}

// The page opens a message dialog on its window; the window is then torn
// down with the dialog still open, as entering server mode does.
constexpr const char* kMessagePageScript = R"JS(
(function () {
  window.addEventListener("DOMContentLoaded", function () {
    if (location.protocol !== "vorn-app:") return;
    window.__VORN__.invoke("plugin:dialog|message",
      { title: "Still open at teardown", message: "The window goes first", cancelLabel: "_Cancel" });
  });
})();
)JS";

// What the teardown test sees: the dialog's answer, and every critical and
// every GObject warning logged meanwhile (a dialog used after its window
// freed it logs "invalid (NULL) class pointer"). Other warnings, such as a
// missing accessibility bus, are no fault of the dialog.
struct TeardownRun {
  std::mutex m;
  std::condition_variable cv;
  std::string window;              // the window that asked for the dialog
  std::optional<json> answer;      // what the command answered
  bool stopped = false;            // run() returned
  bool answered_at_teardown = false;  // answered after the window's destroy began
  bool dialog_left_open = false;      // the dialog still showed when it answered
  std::vector<std::string> glib_complaints;
  std::atomic<bool> destroy_sent{false};

  static void record_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    const bool gobject_warning = (level & G_LOG_LEVEL_WARNING) != 0 && g_strcmp0(domain, "GLib-GObject") == 0;
    if ((level & G_LOG_LEVEL_CRITICAL) != 0 || gobject_warning) {
      auto* self = static_cast<TeardownRun*>(data);
      std::lock_guard lock(self->m);
      self->glib_complaints.push_back(std::string(domain != nullptr ? domain : "") + ": " + message);
    }
    g_log_default_handler(domain, level, message, nullptr);
  }
};

// The first visible dialog titled `title` among the toplevels; GTK thread.
bool dialog_shows(const char* title) {
  bool found = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    found = found || (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)) &&
                      g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), title) == 0);
  }
  g_list_free(windows);
  return found;
}

TEST(ShellDisplay, MessageDialogIsAnsweredAndClosedWhenItsWindowIsTornDown) {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  auto run = std::make_shared<TeardownRun>();
  GLogFunc previous_handler = g_log_set_default_handler(&TeardownRun::record_log, run.get());

  // The real GTK dialogs, with the answer also recorded on its way to the page.
  shell::DialogHost gtk_host = shell::gtk_dialogs();
  shell::DialogHost recording;
  recording.show = [gtk_host, run](shell::AppHandle& app, const std::string& label, const shell::DialogRequest& request,
                                   shell::DialogAnswer answer) {
    {
      std::lock_guard lock(run->m);
      run->window = label;
    }
    gtk_host.show(app, label, request, [run, answer](nlohmann::ordered_json value) {
      {
        std::lock_guard lock(run->m);
        run->answer = json::parse(value.dump());
        run->answered_at_teardown = run->destroy_sent.load();
        run->dialog_left_open = dialog_shows("Still open at teardown");
      }
      run->cv.notify_all();
      answer(std::move(value));
    });
  };
  shell::AppBuilder builder;
  builder.plugin(shell::dialog_plugin(std::move(recording)));
  shell::AppContext ctx = context::generate_context(web::embedded_assets());
  ctx.init_scripts.emplace_back(kMessagePageScript);
  auto app = std::move(builder).build(std::move(ctx));
  ASSERT_TRUE(app) << app.error();
  shell::AppHandle& handle = (*app)->handle();

  // Once the dialog shows, its window is destroyed the way server mode does it.
  struct Poll {
    std::shared_ptr<TeardownRun> run;
    shell::AppHandle* app;
    static gboolean tick(gpointer data) {
      auto* p = static_cast<Poll*>(data);
      if (!dialog_shows("Still open at teardown")) return G_SOURCE_CONTINUE;
      std::string label;
      {
        std::lock_guard lock(p->run->m);
        label = p->run->window;
      }
      auto window = p->app->get_window(label);
      if (!window) return G_SOURCE_CONTINUE;
      p->run->destroy_sent = true;
      window->destroy();
      return G_SOURCE_REMOVE;
    }
  };
  auto* poll = new Poll{run, &handle};
  handle.post_main([poll] {
    g_timeout_add_full(G_PRIORITY_DEFAULT, 50, &Poll::tick, poll, [](gpointer p) { delete static_cast<Poll*>(p); });
  });

  // The last window gone ends the run by itself; the watcher only ends a run
  // in which the dialog never came.
  std::thread watcher([run, &handle] {
    std::unique_lock lock(run->m);
    if (!run->cv.wait_for(lock, 90s, [&] { return run->stopped; })) {
      lock.unlock();
      handle.request_exit(0);
    }
  });
  (void)(*app)->run([](shell::AppHandle&, shell::RunEvent&) {});
  {
    std::lock_guard lock(run->m);
    run->stopped = true;
  }
  run->cv.notify_all();
  watcher.join();
  app->reset();
  g_log_set_default_handler(previous_handler, nullptr);

  std::lock_guard lock(run->m);
  ASSERT_TRUE(run->destroy_sent.load()) << "the message dialog never showed";
  // Answered as a dismissal, the dialog closed with its window, and nothing
  // touched either after it was freed.
  ASSERT_TRUE(run->answer.has_value());
  EXPECT_EQ(*run->answer, json(false));
  EXPECT_TRUE(run->answered_at_teardown);
  EXPECT_FALSE(run->dialog_left_open);
  EXPECT_TRUE(run->glib_complaints.empty()) << ::testing::PrintToString(run->glib_complaints);
}

TEST(ShellDisplay, ProgramOpensItsWindowFromTheEmbeddedFiles) {
  auto home = std::filesystem::temp_directory_path() / ("vorn-display-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_DATA_HOME=") || kv.starts_with("XDG_CACHE_HOME=") ||
        kv.starts_with("XDG_RUNTIME_DIR=") || kv.starts_with("VORN_LAN_DISCOVERY="))
      continue;
    env_strings.push_back(kv);
  }
  // Its own single-instance folder: no other running program takes this launch.
  std::filesystem::create_directories(home / "runtime");
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  env_strings.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
  env_strings.push_back("HOME=" + home.string());
  env_strings.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env_strings.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env_strings.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  env_strings.push_back("VORN_LAN_DISCOVERY=off");
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = VORN_PROGRAM;
  std::string log = (home / "out.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  std::vector<std::string> sizes;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    sizes = window_sizes(pid, "Vorn");
    if (!sizes.empty()) break;
    std::this_thread::sleep_for(250ms);
  }
  // The page paints after its files are served; wait until the window's
  // area (placed at the origin: Xvfb runs no window manager) is not flat.
  double deviation = 0;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    deviation = screen_deviation(home / "screen.png", "1280x720");
    if (deviation > 0.02) break;
    std::this_thread::sleep_for(500ms);
  }
  int status = 0;
  bool exited_early = waitpid(pid, &status, WNOHANG) == pid;
  if (!exited_early) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::string output = run_capture("cat " + log);
  SCOPED_TRACE(output);
  EXPECT_FALSE(exited_early);
  EXPECT_EQ(sizes, std::vector<std::string>{"1280x720"});
  EXPECT_GT(deviation, 0.02) << "the screenshot is blank";
  EXPECT_NE(output.find("Deep link plugin initialized"), std::string::npos);
  // WebKit made its website data and cache inside the application's own
  // folders, and no folder named after the program beside them.
  EXPECT_TRUE(std::filesystem::is_directory(home / "data" / "vorn.app" / "webkit"));
  EXPECT_TRUE(std::filesystem::is_directory(home / "cache" / "vorn.app" / "webkit"));
  EXPECT_FALSE(std::filesystem::exists(home / "data" / "vorn"));
  EXPECT_FALSE(std::filesystem::exists(home / "cache" / "vorn"));
  std::filesystem::remove_all(home);
}

}  // namespace
