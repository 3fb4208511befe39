// The desktop shell against a bare WebKitGTK window, under a display
// (run with: xvfb-run -a dbus-run-session -- build/<dir>/bench/shell_bench).
//
//   Launch/*     : building the app until the page's first script runs
//   IpcRoundTrip : 1,000 sequential calls from the page; median and p99 (µs)
//                  of the interval between consecutive arrivals in the core,
//                  which is one full round trip (the page's own clock is too
//                  coarse for this)
//   IpcRoundTrip/BareWebKitShellMessage : the bare window's loop with the
//                  shell's page side (its bridge over the same kind of channel)
//                  and its reading and answering of the message text, without
//                  the shell: what the message format costs
//   IpcRoundTrip/ShellBlankPage : the shell's loop on a page outside the
//                  interface files (the scheme's not-found page): what the
//                  interface page itself costs
//   PluginRoundTrip : the same loop with a "plugin:window|inner_size" call
//                  before each core call; the interval is one plugin round
//                  trip plus one core round trip, and plugin_us is it less
//                  the core-only median of IpcRoundTrip/Shell
//   peak_rss_kb  : peak resident memory of this (UI) process so far
//   ProgressFlood/* : the embedded page (its downloads panel listening)
//                  while a thread reports progress for 100 sessions at
//                  1,000 reports a second for 30 s, as the registry emits
//                  them; the page pings the core every 50 ms. ping_*_ms:
//                  the time by which a ping's answer came later than it was
//                  due (p50, p99, worst); gtk_*_ms: the lateness of a 10 ms
//                  GTK timer; js_*_ms: the lateness of a 10 ms timer of the
//                  page's own, which is the page's busy time alone;
//                  web_rss_growth_mb: the web process's resident growth
//                  from the flood's start to its peak; late_ms: how long
//                  after the flood the page answered its last ping.
//                  /StateEvents marks the progress events as state, as the
//                  program does; /EveryEvent does not (each one is sent,
//                  up to the page outbox's bound); /NoFlood is the same run
//                  with no reports, the machine's own noise
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/context.hpp"
#include "events/state_events.hpp"
#include "vorn/shell/core/builder.hpp"
#include "vorn/shell/core/ipc_message.hpp"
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

// Builds and runs the real shell with the embedded page plus `script`; with
// `page`, the window opens that path of the interface files instead.
ShellRun run_shell(const std::string& script, bool stop_at_first_script, const char* page = nullptr) {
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
  if (page != nullptr) ctx.windows.at(0).url = page;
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
double run_round_trips(benchmark::State& state, const std::string& call, const char* page = nullptr) {
  auto start = Clock::now();
  ShellRun r = run_shell(std::string(kRoundTripLoop) + R"JS(
    window.addEventListener("load", function () {
      var V = window.__VORN__;
      setTimeout(function () {
        vornBenchLoop()JS" + call + R"JS(, function () { V.invoke("bench_done"); });
      }, 200);
    });)JS",
                         false, page);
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

void BM_IpcRoundTrip_ShellBlankPage(benchmark::State& state) {
  for (auto _ : state) {
    run_round_trips(state, R"JS(function () { return V.invoke("bench_ping"); })JS", "bench-no-such-page.html");
  }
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
  /// The page posts the shell's message texts (see kShellChannel): read and
  /// answered as the shell reads and answers them.
  bool shell_messages = false;
  Clock::time_point first_script{};
  std::vector<Clock::time_point> arrivals;
};

gboolean bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* run = static_cast<BareRun*>(data);
  if (run->shell_messages) {
    std::string text;
    if (jsc_value_is_string(value)) {
      gchar* raw = jsc_value_to_string(value);
      text = raw;
      g_free(raw);
    }
    auto message = shell::read_ipc_message(text);
    if (message && message->cmd == "bench_ping") run->arrivals.push_back(Clock::now());
    if (message && message->cmd == "bench_done") g_main_loop_quit(run->loop);
    std::string reply_text = shell::reply_text(shell::Reply{true, nullptr});
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), reply_text.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }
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

BareRun run_bare(const std::string& page_script, bool shell_messages = false) {
  BareRun run;
  run.shell_messages = shell_messages;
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

// A channel like the shell's first start script: the message with a token
// and the page's address, as one JSON text.
constexpr const char* kShellChannel = R"JS(
window.__VORN_CHANNEL__ = Object.freeze({
  post: function (message) {
    message.token = "0123456789abcdef0123456789abcdef";
    message.url = location.href;
    return window.webkit.messageHandlers.bench.postMessage(JSON.stringify(message));
  }
});
)JS";

void BM_IpcRoundTrip_BareWebKitShellMessage(benchmark::State& state) {
  const shell::AppContext ctx = context::generate_context(web::embedded_assets());
  const std::string& bridge = ctx.init_scripts.at(0);  // the page side of the bridge
  for (auto _ : state) {
    auto start = Clock::now();
    BareRun r = run_bare(std::string(kShellChannel) + bridge + kRoundTripLoop + R"JS(
      var V = window.__VORN__;
      setTimeout(function () {
        vornBenchLoop(function () { return V.invoke("bench_ping"); }, function () { V.invoke("bench_done"); });
      }, 200);)JS",
                         true);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    auto [median, p99] = interval_stats(r.arrivals);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
  }
}

// ----- a progress flood against the embedded page

// The resident kB of process `pid` (0 when it is gone).
long rss_kb_of(long pid) {
  std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  std::FILE* f = std::fopen(status_path.c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  long rss = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) rss = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return rss;
}

// The largest child process named like the web process (0 when none). It
// walks all of /proc, so it is looked up once: a walk every sample would
// cost the flood's own cores more than the page does.
long web_process_pid() {
  long best = 0;
  long best_rss = -1;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  const long self = static_cast<long>(getpid());
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string status_path = "/proc/" + std::to_string(pid) + "/status";
    std::FILE* f = std::fopen(status_path.c_str(), "r");
    if (f == nullptr) continue;
    char line[256];
    std::string name;
    long ppid = 0;
    long rss = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "Name:", 5) == 0) name = line + 5;
      else if (std::strncmp(line, "PPid:", 5) == 0) ppid = std::strtol(line + 5, nullptr, 10);
      else if (std::strncmp(line, "VmRSS:", 6) == 0) rss = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(f);
    if (ppid == self && name.find("WebKitWebProces") != std::string::npos && rss > best_rss) {
      best = pid;
      best_rss = rss;
    }
  }
  closedir(proc);
  return best;
}

constexpr auto kFloodLength = std::chrono::seconds(30);

struct FloodRun {
  std::atomic<bool> done{false};
  std::vector<double> ping_late_ms;  // from the page
  std::vector<double> js_late_ms;    // from the page
  std::vector<double> gtk_late_ms;
  double last_answer_after_ms = 0;
  long web_rss_start_kb = 0;
  std::atomic<long> web_rss_peak_kb{0};
  long reports = 0;
  Clock::time_point flood_end{};
  Clock::time_point last_tick{};
  std::thread flooder;
};

gboolean flood_tick(gpointer data) {
  auto* run = static_cast<FloodRun*>(data);
  const auto now = Clock::now();
  if (run->last_tick != Clock::time_point{}) {
    double late = std::chrono::duration<double, std::milli>(now - run->last_tick).count() - 10.0;
    run->gtk_late_ms.push_back(std::max(0.0, late));
  }
  run->last_tick = now;
  return run->done.load() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// p50, p99 and the worst of `ms` into counters named `name`_p50_ms and so on.
void put_spread(benchmark::State& state, const std::string& name, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters[name + "_p50_ms"] = ms[ms.size() / 2];
  state.counters[name + "_p99_ms"] = ms[(ms.size() * 99) / 100];
  state.counters[name + "_max_ms"] = ms.back();
}

std::vector<double> numbers_of(const nlohmann::json* args, const char* name) {
  std::vector<double> out;
  if (args == nullptr || !args->is_object()) return out;
  auto it = args->find(name);
  if (it == args->end() || !it->is_array()) return out;
  for (const auto& v : *it) out.push_back(v.get<double>());
  return out;
}

// One progress report as the download registry emits it.
nlohmann::ordered_json progress_payload(int session, long round) {
  const std::string id = "bench-" + std::to_string(session);
  const double percent = static_cast<double>(round % 1000) / 10.0;
  nlohmann::ordered_json info{{"id", id},
                              {"pluginId", "quillrun"},
                              {"name", "Download " + id},
                              {"status", "downloading"},
                              {"progressPercent", percent},
                              {"downloadedBytes", round * 1000},
                              {"totalBytes", 100'000'000},
                              {"downloadSpeed", 500'000},
                              {"uploadSpeed", 0},
                              {"createdAt", 1'700'000'000}};
  return nlohmann::ordered_json{{"sessionId", id}, {"pluginId", "quillrun"}, {"info", info}, {"timestamp", 1'700'000'000}};
}

enum class Flood { state_events, every_event, none };

void run_flood(benchmark::State& state, Flood flood) {
  auto run = std::make_shared<FloodRun>();
  shell::AppBuilder builder;
  builder.invoke_handler([run, flood](shell::Invoke& call) {
    if (call.command == "bench_flood_start") {
      const long web_pid = web_process_pid();
      run->web_rss_start_kb = rss_kb_of(web_pid);
      g_timeout_add(10, flood_tick, run.get());
      shell::AppHandle* app = call.app;
      run->flooder = std::thread([run, app, flood, web_pid] {
        const auto start = Clock::now();
        auto next = start;
        long round = 0;
        int sample = 0;
        while (Clock::now() - start < kFloodLength) {
          if (flood != Flood::none)
            (void)app->emit("download:session_progress", progress_payload(static_cast<int>(round % 100), round));
          ++round;
          if (++sample % 100 == 0) run->web_rss_peak_kb = std::max(run->web_rss_peak_kb.load(), rss_kb_of(web_pid));
          next += std::chrono::milliseconds(1);
          std::this_thread::sleep_until(next);
        }
        run->reports = flood != Flood::none ? round : 0;
        run->flood_end = Clock::now();
        run->done = true;
      });
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.command == "bench_ping") {
      call.responder.resolve(nlohmann::ordered_json{{"done", run->done.load()}});
      return true;
    }
    if (call.command == "bench_report") {
      run->ping_late_ms = numbers_of(call.json_args(), "ping");
      run->js_late_ms = numbers_of(call.json_args(), "js");
      run->last_answer_after_ms = std::chrono::duration<double, std::milli>(Clock::now() - run->flood_end).count();
      call.responder.resolve(nullptr);
      call.app->request_exit(0);
      return true;
    }
    return false;
  });
  shell::AppContext ctx = context::generate_context(web::embedded_assets());
  ctx.init_scripts.push_back(R"JS(
    window.addEventListener("load", function () {
      var V = window.__VORN__;
      var pings = [], js = [], ticking = false, last = 0;
      function tick() {
        var now = performance.now();
        js.push(Math.max(0, now - last - 10));
        last = now;
        if (ticking) setTimeout(tick, 10);
      }
      function ping() {
        var due = performance.now() + 50;
        setTimeout(function () {
          V.invoke("bench_ping").then(function (v) {
            pings.push(Math.max(0, performance.now() - due));
            if (v && v.done) {
              ticking = false;
              V.invoke("bench_report", { ping: pings, js: js.slice(1) });
            } else ping();
          });
        }, 50);
      }
      setTimeout(function () {
        V.invoke("bench_flood_start").then(function () {
          ticking = true;
          last = performance.now();
          setTimeout(tick, 10);
          ping();
        });
      }, 500);
    });)JS");
  auto app = std::move(builder).build(std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "shell_bench: %s\n", app.error().c_str());
    std::exit(1);
  }
  if (flood == Flood::state_events) vorn::events::coalesce_state_events((*app)->handle());
  const auto start = Clock::now();
  (*app)->run([](shell::AppHandle&, shell::RunEvent&) {});
  state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  if (run->flooder.joinable()) run->flooder.join();
  state.counters["reports"] = static_cast<double>(run->reports);
  put_spread(state, "ping", run->ping_late_ms);
  put_spread(state, "js", run->js_late_ms);
  put_spread(state, "gtk", run->gtk_late_ms);
  state.counters["web_rss_growth_mb"] =
      static_cast<double>(run->web_rss_peak_kb.load() - run->web_rss_start_kb) / 1024.0;
  state.counters["late_ms"] = run->last_answer_after_ms;
}

void BM_ProgressFlood_StateEvents(benchmark::State& state) {
  for (auto _ : state) run_flood(state, Flood::state_events);
}
void BM_ProgressFlood_EveryEvent(benchmark::State& state) {
  for (auto _ : state) run_flood(state, Flood::every_event);
}
void BM_ProgressFlood_NoFlood(benchmark::State& state) {
  for (auto _ : state) run_flood(state, Flood::none);
}

// The bare runs go first so that peak_rss_kb of the shell runs includes them
// only as a lower bound; compare the shell's figure with a run of its own.
BENCHMARK(BM_Launch_BareWebKit)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Launch_Shell)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcRoundTrip_BareWebKit)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcRoundTrip_Shell)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcRoundTrip_BareWebKitShellMessage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcRoundTrip_ShellBlankPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PluginRoundTrip_WindowInnerSize)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgressFlood_StateEvents)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgressFlood_EveryEvent)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgressFlood_NoFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
