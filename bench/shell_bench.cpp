// The desktop shell against a bare WebKitGTK window, under a display
// (run with: xvfb-run -a dbus-run-session -- build/<dir>/bench/shell_bench).
//
//   Launch/*     : building the app until the page's first script runs
//   IpcRoundTrip : 1,000 sequential calls from the page; median and p99 (µs)
//                  of the interval between consecutive arrivals in the core,
//                  which is one full round trip (the page's own clock is too
//                  coarse for this)
//   PluginRoundTrip : the same loop with a "plugin:window|inner_size" call
//                  before each core call; the interval is one plugin round
//                  trip plus one core round trip, and plugin_us is it less
//                  the core-only median of IpcRoundTrip/Shell
//   peak_rss_kb  : peak resident memory of this (UI) process so far
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "context.hpp"
#include "vorn/shell/builder.hpp"
#include "vorn/web/assets.hpp"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

double peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss);
}

// The page's side of the round-trip measurement: 1,001 sequential calls
// through `call`, then `done`.
constexpr const char* kRoundTripLoop = R"JS(
async function vornBenchLoop(call, done) {
  for (var i = 0; i <= 1000; i++) await call(i);
  done();
}
)JS";

// Median and p99 of the intervals between consecutive arrivals.
std::pair<double, double> interval_stats(const std::vector<Clock::time_point>& arrivals) {
  std::vector<double> us;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    us.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
  }
  if (us.empty()) return {0, 0};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[(us.size() * 99) / 100]};
}

struct ShellRun {
  Clock::time_point first_script{};
  std::vector<Clock::time_point> arrivals;
};

// Builds and runs the real shell with the embedded page plus `script`.
ShellRun run_shell(const std::string& script, bool stop_at_first_script) {
  auto result = std::make_shared<ShellRun>();
  shell::AppBuilder builder;
  builder.invoke_handler([result, stop_at_first_script](shell::Invoke& call) {
    if (call.command == "bench_first_script") {
      result->first_script = Clock::now();
      call.responder.resolve(nullptr);
      if (stop_at_first_script) call.app->request_exit(0);
      return true;
    }
    if (call.command == "bench_ping") {
      result->arrivals.push_back(Clock::now());
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.command == "bench_done") {
      call.responder.resolve(nullptr);
      call.app->request_exit(0);
      return true;
    }
    return false;
  });
  shell::AppContext ctx = context::generate_context(web::embedded_assets());
  ctx.init_scripts.push_back(script);
  auto app = std::move(builder).build(std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "shell_bench: %s\n", app.error().c_str());
    std::exit(1);
  }
  (*app)->run([](shell::AppHandle&, shell::RunEvent&) {});
  return *result;
}

void BM_Launch_Shell(benchmark::State& state) {
  for (auto _ : state) {
    auto start = Clock::now();
    ShellRun r = run_shell("window.__VORN__.invoke('bench_first_script');", true);
    state.SetIterationTime(std::chrono::duration<double>(r.first_script - start).count());
  }
  state.counters["peak_rss_kb"] = peak_rss_kb();
}

// Runs the page's loop of 1,001 sequential calls, each made by `call` (a JS
// function returning the promise of one step); the median and p99 of the
// intervals between the steps' core calls reach `state`. Returns the median.
double run_round_trips(benchmark::State& state, const std::string& call) {
  auto start = Clock::now();
  ShellRun r = run_shell(std::string(kRoundTripLoop) + R"JS(
    window.addEventListener("load", function () {
      var V = window.__VORN__;
      setTimeout(function () {
        vornBenchLoop()JS" + call + R"JS(, function () { V.invoke("bench_done"); });
      }, 200);
    });)JS",
                         false);
  state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  auto [median, p99] = interval_stats(r.arrivals);
  state.counters["median_us"] = median;
  state.counters["p99_us"] = p99;
  return median;
}

// The core-only median of the last BM_IpcRoundTrip_Shell run, in µs.
double g_core_median_us = 0;

void BM_IpcRoundTrip_Shell(benchmark::State& state) {
  for (auto _ : state) {
    g_core_median_us = run_round_trips(state, R"JS(function () { return V.invoke("bench_ping"); })JS");
  }
  state.counters["peak_rss_kb"] = peak_rss_kb();
}

void BM_PluginRoundTrip_WindowInnerSize(benchmark::State& state) {
  for (auto _ : state) {
    double median = run_round_trips(state, R"JS(function () {
      return V.invoke("plugin:window|inner_size").then(function () { return V.invoke("bench_ping"); });
    })JS");
    if (g_core_median_us > 0) state.counters["plugin_us"] = median - g_core_median_us;
  }
}

// ----- the baseline: a bare WebKitGTK window with one script message handler

struct BareRun {
  GMainLoop* loop = nullptr;
  Clock::time_point first_script{};
  std::vector<Clock::time_point> arrivals;
};

gboolean bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* run = static_cast<BareRun*>(data);
  if (jsc_value_is_number(value)) run->arrivals.push_back(Clock::now());
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    std::string s = text;
    g_free(text);
    if (s == "first") {
      run->first_script = Clock::now();
      g_main_loop_quit(run->loop);
    } else if (s == "done") {
      g_main_loop_quit(run->loop);
    }
  }
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":true,\"value\":null}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

BareRun run_bare(const std::string& page_script) {
  BareRun run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  WebKitWebContext* context = webkit_web_context_new();
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-with-reply-received::bench", G_CALLBACK(bare_message), &run);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bench", nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  std::string html = "<!doctype html><html><body><script>" + page_script + "</script></body></html>";
  webkit_web_view_load_html(view, html.c_str(), "about:blank");
  gtk_widget_show_all(window);
  g_main_loop_run(run.loop);
  gtk_widget_destroy(window);
  g_object_unref(ucm);
  g_object_unref(context);
  g_main_loop_unref(run.loop);
  return run;
}

void BM_Launch_BareWebKit(benchmark::State& state) {
  for (auto _ : state) {
    auto start = Clock::now();
    BareRun r = run_bare("window.webkit.messageHandlers.bench.postMessage('first');");
    state.SetIterationTime(std::chrono::duration<double>(r.first_script - start).count());
  }
  state.counters["peak_rss_kb"] = peak_rss_kb();
}

void BM_IpcRoundTrip_BareWebKit(benchmark::State& state) {
  for (auto _ : state) {
    auto start = Clock::now();
    BareRun r = run_bare(std::string(kRoundTripLoop) + R"JS(
      var h = window.webkit.messageHandlers.bench;
      setTimeout(function () {
        vornBenchLoop(function (i) { return h.postMessage(i).then(function (t) { return JSON.parse(t); }); },
                      function () { h.postMessage("done"); });
      }, 200);)JS");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    auto [median, p99] = interval_stats(r.arrivals);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
  }
  state.counters["peak_rss_kb"] = peak_rss_kb();
}

// The bare runs go first so that peak_rss_kb of the shell runs includes them
// only as a lower bound; compare the shell's figure with a run of its own.
BENCHMARK(BM_Launch_BareWebKit)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Launch_Shell)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcRoundTrip_BareWebKit)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcRoundTrip_Shell)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PluginRoundTrip_WindowInnerSize)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    std::fprintf(stderr, "shell_bench needs a display (run it under xvfb-run)\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
