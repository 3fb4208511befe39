// Bringing the window back from the tray against a cold launch, under a
// display (run with: xvfb-run -a dbus-run-session -- build/<dir>/bench/tray_bench).
//
//   TrayOpen : one run of the real shell with server mode. cold_ms is the
//              launch until the page's first script; tray_open_ms is
//              "tray-open" (the window was torn down into the tray) until
//              the first script of the page built anew.
//
// The bench owns the StatusNotifierWatcher name on its session bus so the
// tray icon can be created; nothing answers for the host, which the icon
// does not need here.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "app/context.hpp"
#include "lifecycle/server_mode/server_mode.hpp"
#include "lifecycle/server_mode/state.hpp"
#include "lifecycle/server_mode/tray.hpp"
#include "vorn/shell/core/builder.hpp"
#include "vorn/web/assets.hpp"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

struct TrayRun {
  int first_scripts = 0;
  Clock::time_point start, cold_script, open_sent, open_script;
};

void run_once(TrayRun& run) {
  shell::AppBuilder builder;
  builder.setup([](shell::AppHandle& app) -> Result<void, std::string> {
    server_mode::init_server_mode(app);
    app.state<server_mode::ServerModeState>()->close_to_tray = true;
    return server_mode::ensure_tray_icon(app);
  });
  builder.invoke_handler([&run](shell::Invoke& call) {
    if (call.command != "bench_first_script") return false;
    call.responder.resolve(nullptr);
    if (++run.first_scripts == 1) {
      run.cold_script = Clock::now();
      // Into the tray: the close enters server mode, the window goes.
      if (auto main = call.app->get_window("main")) main->close();
    } else {
      run.open_script = Clock::now();
      call.app->request_exit(0);
    }
    return true;
  });
  builder.on_window_event([&run](shell::AppHandle& app, shell::Window& window, shell::WindowEvent& event) {
    if (window.label() != "main") return;
    if (event.kind == shell::WindowEvent::Kind::CloseRequested) {
      event.prevent_close = server_mode::enter_server_mode(app);
    } else if (event.kind == shell::WindowEvent::Kind::Destroyed && run.first_scripts == 1) {
      // From the main loop, as a click in the tray menu comes: after the
      // shell has handled the window's end (and stayed resident).
      static std::pair<TrayRun*, shell::AppHandle*> target;
      target = {&run, &app};
      g_idle_add(
          [](gpointer) -> gboolean {
            target.first->open_sent = Clock::now();
            server_mode::on_tray_menu_event(*target.second, server_mode::kTrayOpenId);
            return G_SOURCE_REMOVE;
          },
          nullptr);
    }
  });
  shell::AppContext ctx = context::generate_context(web::embedded_assets());
  ctx.init_scripts.emplace_back("window.__VORN__.invoke('bench_first_script');");
  run.start = Clock::now();
  auto app = std::move(builder).build(std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "tray_bench: %s\n", app.error().c_str());
    std::exit(1);
  }
  (*app)->run([](shell::AppHandle& handle, shell::RunEvent& event) {
    // Resident while the window is in the tray, as the program is.
    auto state = handle.try_state<server_mode::ServerModeState>();
    if (event.kind == shell::RunEvent::Kind::ExitRequested && !event.exit_code && state && state->in_server_mode) {
      event.prevent_exit = true;
    }
  });
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_TrayOpen(benchmark::State& state) {
  for (auto _ : state) {
    TrayRun run;
    run_once(run);
    if (run.first_scripts < 2) {
      state.SkipWithError("the window did not come back from the tray");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(run.open_script - run.open_sent).count());
    state.counters["cold_ms"] = ms(run.cold_script - run.start);
    state.counters["tray_open_ms"] = ms(run.open_script - run.open_sent);
  }
}

BENCHMARK(BM_TrayOpen)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    std::fprintf(stderr, "tray_bench needs a display (run it under xvfb-run)\n");
    return 1;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* owned = bus == nullptr ? nullptr
                                   : g_dbus_connection_call_sync(
                                         bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (owned == nullptr) {
    std::fprintf(stderr, "tray_bench needs a session bus (run it under dbus-run-session)\n");
    return 1;
  }
  g_variant_unref(owned);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_object_unref(bus);
  return 0;
}
