// The built-in window and webview plugins: the window getters, full screen,
// the maximise toggle and the web view's place, read and done on the real
// window on the GTK thread.

#include "vorn/shell/core/app_handle.hpp"
#include "vorn/shell/plugins/plugin_args.hpp"
#include "vorn/shell/plugins/plugin_table.hpp"

namespace vorn::shell {

namespace {

using WJson = nlohmann::ordered_json;

WJson size_json(int w, int h) { return WJson{{"width", w}, {"height", h}}; }
WJson position_json(int x, int y) { return WJson{{"x", x}, {"y", y}}; }

// A missing monitor becomes JSON null, so current_monitor and primary_monitor can answer "none"
// without failing the call.
WJson monitor_json(const std::optional<MonitorInfo>& m) {
  if (!m) return nullptr;
  return WJson{{"name", m->name},
               {"position", position_json(m->x, m->y)},
               {"size", size_json(m->width, m->height)},
               {"scaleFactor", m->scale_factor}};
}

// A row that reads or acts on a window (`label`, else the calling window)
// on the GTK thread; the call is answered from there.
PluginRow window_row(std::string name, std::function<RowResult(Invoke&, Window&)> body) {
  // Held by shared pointer so that each queued call refers to the one body instead of copying it.
  auto shared = std::make_shared<std::function<RowResult(Invoke&, Window&)>>(std::move(body));
  return PluginRow{std::move(name), [shared](Invoke& c) {
    // Checked before posting, so a label of the wrong type is rejected without waiting for the GTK
    // thread.
    auto label = args::opt_text(c, "label");
    if (!label) return (void)c.responder.reject_text(label.error());
    // With "label": "settings" the target is that window; without a label, a call from "main" acts
    // on "main".
    std::string target = label->value_or(c.origin.window_label);
    auto call = std::make_shared<Invoke>(c);
    call->app->post_main([call, shared, target] {
      // Looked up when the closure runs, not when the call arrives, because the window may be
      // closed while the call waits in the queue. A window that is still found but no longer alive
      // gets the same answer as an unknown label.
      auto window = call->app->get_window(target);
      if (!window || !window->is_alive()) return (void)call->responder.reject_text("window not found");
      answer_with(call->responder, (*shared)(*call, *window));
    });
  }};
}

// Wraps a getter that needs nothing but the window's facts. They are taken anew for each call, so
// two getters called one after the other may see different states of the window.
PluginRow fact_row(std::string name, std::function<WJson(const WindowFacts&)> read) {
  return window_row(std::move(name), [read = std::move(read)](Invoke&, Window& w) -> RowResult { return read(w.facts()); });
}

}  // namespace

ShellPlugin builtin_window_plugin() {
  std::vector<PluginRow> rows;
  // Needs only the labels the app keeps, so it does not go through window_row and takes no
  // "label".
  rows.push_back(sync_row("get_all_windows", [](Invoke& c) -> RowResult { return WJson(c.app->window_labels()); }));
  rows.push_back(fact_row("scale_factor", [](const WindowFacts& f) { return WJson(f.scale_factor); }));
  // The inner and outer rows differ only in the fields they read; positions are answered as {"x",
  // "y"} and sizes as {"width", "height"}.
  rows.push_back(fact_row("inner_position", [](const WindowFacts& f) { return position_json(f.inner_x, f.inner_y); }));
  rows.push_back(fact_row("outer_position", [](const WindowFacts& f) { return position_json(f.outer_x, f.outer_y); }));
  rows.push_back(fact_row("inner_size", [](const WindowFacts& f) { return size_json(f.inner_width, f.inner_height); }));
  rows.push_back(fact_row("outer_size", [](const WindowFacts& f) { return size_json(f.outer_width, f.outer_height); }));
  rows.push_back(fact_row("is_fullscreen", [](const WindowFacts& f) { return WJson(f.fullscreen); }));
  rows.push_back(fact_row("is_minimized", [](const WindowFacts& f) { return WJson(f.minimized); }));
  rows.push_back(fact_row("is_maximized", [](const WindowFacts& f) { return WJson(f.maximized); }));
  rows.push_back(fact_row("is_focused", [](const WindowFacts& f) { return WJson(f.focused); }));
  rows.push_back(fact_row("is_decorated", [](const WindowFacts& f) { return WJson(f.decorated); }));
  rows.push_back(fact_row("is_resizable", [](const WindowFacts& f) { return WJson(f.resizable); }));
  rows.push_back(fact_row("is_maximizable", [](const WindowFacts& f) { return WJson(f.maximizable); }));
  rows.push_back(fact_row("is_minimizable", [](const WindowFacts& f) { return WJson(f.minimizable); }));
  rows.push_back(fact_row("is_closable", [](const WindowFacts& f) { return WJson(f.closable); }));
  rows.push_back(fact_row("is_visible", [](const WindowFacts& f) { return WJson(f.visible); }));
  rows.push_back(fact_row("is_enabled", [](const WindowFacts& f) { return WJson(f.enabled); }));
  rows.push_back(fact_row("is_always_on_top", [](const WindowFacts& f) { return WJson(f.always_on_top); }));
  rows.push_back(fact_row("title", [](const WindowFacts& f) { return WJson(f.title); }));
  rows.push_back(fact_row("theme", [](const WindowFacts& f) { return WJson(f.theme); }));
  rows.push_back(fact_row("current_monitor", [](const WindowFacts& f) { return monitor_json(f.current_monitor); }));
  // The facts are about the display, but they are read through a window, so this row too fails
  // with "window not found" when the target is gone.
  rows.push_back(window_row("primary_monitor", [](Invoke&, Window& w) -> RowResult {
    return monitor_json(w.display_facts().primary);
  }));
  rows.push_back(window_row("available_monitors", [](Invoke&, Window& w) -> RowResult {
    // Made an array explicitly, so that a display without monitors is answered with [] and not
    // with null.
    WJson out = WJson::array();
    for (const auto& m : w.display_facts().monitors) out.push_back(monitor_json(m));
    return out;
  }));
  // {"x", "y"} in physical pixels: the monitor holding that point, or null.
  rows.push_back(window_row("monitor_from_point", [](Invoke& c, Window& w) -> RowResult {
    VORN_TRY(double x, args::number(c, "x"));
    VORN_TRY(double y, args::number(c, "y"));
    for (const auto& m : w.display_facts().monitors) {
      // The left and top edges belong to a monitor, the right and bottom ones do not, so monitors
      // side by side never share a point. With one at x 0 of width 1920 and the next at x 1920, a
      // point at x 1920 fails 1920 < 1920 for the first and matches the second. Where monitors
      // overlap, the first in the list is answered.
      if (x >= m.x && y >= m.y && x < m.x + m.width && y < m.y + m.height) return monitor_json(m);
    }
    return WJson(nullptr);
  }));
  rows.push_back(window_row("cursor_position", [](Invoke&, Window& w) -> RowResult {
    // Taken once, so that x and y come from the same reading of the pointer.
    auto d = w.display_facts();
    return position_json(d.cursor_x, d.cursor_y);
  }));
  rows.push_back(window_row("set_fullscreen", [](Invoke& c, Window& w) -> RowResult {
    VORN_TRY(bool on, args::boolean(c, "value"));
    // The answer is null and not the resulting state; a page that wants to know it asks
    // is_fullscreen.
    w.set_fullscreen(on);
    return WJson(nullptr);
  }));
  rows.push_back(window_row("internal_toggle_maximize", [](Invoke&, Window& w) -> RowResult {
    // Only a window that may be maximised toggles, as a double click on its
    // title bar would.
    if (w.facts().maximizable) w.toggle_maximize();
    // Null in both cases, so the answer does not tell whether the window toggled.
    return WJson(nullptr);
  }));
  // Names of other platforms' window concepts.
  rows.push_back(not_provided_row("window", "activity_name"));
  rows.push_back(not_provided_row("window", "scene_identifier"));
  return table_plugin("window", std::move(rows));
}

// Each window has one web view, labelled as the window.
ShellPlugin builtin_webview_plugin() {
  std::vector<PluginRow> rows;
  rows.push_back(sync_row("get_all_webviews", [](Invoke& c) -> RowResult {
    WJson out = WJson::array();
    // Both fields carry the same label, since a web view has no name apart from its window's.
    for (const auto& label : c.app->window_labels()) out.push_back(WJson{{"label", label}, {"windowLabel", label}});
    return out;
  }));
  // These two go through window_row like the window getters, so their "label" names a window and
  // defaults to the calling one.
  rows.push_back(fact_row("webview_position", [](const WindowFacts& f) { return position_json(f.webview_x, f.webview_y); }));
  rows.push_back(fact_row("webview_size", [](const WindowFacts& f) { return size_json(f.webview_width, f.webview_height); }));
  rows.push_back(window_row("internal_toggle_devtools", [](Invoke&, Window& w) -> RowResult {
    w.toggle_devtools();
    return WJson(nullptr);
  }));
  return table_plugin("webview", std::move(rows));
}

}  // namespace vorn::shell
