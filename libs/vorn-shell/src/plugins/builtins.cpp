// The built-in plugins that need no GTK of their own: app, event, path and
// resources (window and webview: builtin_window.cpp; menu: builtin_menu.cpp;
// tray: builtin_tray.cpp).

#include "vorn/shell/plugins/builtins.hpp"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "vorn/json/parse.hpp"
#include "vorn/shell/core/app_handle.hpp"
#include "vorn/shell/plugins/plugin_args.hpp"
#include "vorn/shell/plugins/plugin_table.hpp"
#include "vorn/shell/core/resources.hpp"
#include "vorn/shell/plugins/scope.hpp"

namespace vorn::shell {

// Declared here and not in a header; the definitions must keep these exact signatures and this
// namespace, or builtin_plugins will not link.
ShellPlugin builtin_window_plugin();
ShellPlugin builtin_webview_plugin();
ShellPlugin builtin_menu_plugin();
ShellPlugin builtin_tray_plugin();

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

ShellPlugin app_plugin() {
  std::vector<PluginRow> rows;
  rows.push_back(sync_row("version", [](Invoke& c) -> RowResult { return Json(c.app->context().version); }));
  rows.push_back(sync_row("name", [](Invoke& c) -> RowResult { return Json(c.app->context().product_name); }));
  rows.push_back(sync_row("shell_version", [](Invoke&) -> RowResult { return Json(kShellVersion); }));
  rows.push_back(sync_row("identifier", [](Invoke& c) -> RowResult { return Json(c.app->context().identifier); }));
  // The only package form this program recognises about itself is an
  // AppImage (it sets APPIMAGE); otherwise the form is not known.
  rows.push_back(sync_row("bundle_type", [](Invoke&) -> RowResult {
    // A variable that is set but empty counts as not set.
    const char* appimage = std::getenv("APPIMAGE");
    return appimage != nullptr && *appimage != '\0' ? Json("appimage") : Json(nullptr);
  }));
  rows.push_back(sync_row("supports_multiple_windows", [](Invoke&) -> RowResult { return Json(true); }));
  // The calling window hears an application-level event (one the shell's
  // services send to native listeners only, such as "deep-link://new-url")
  // as a page event of the same name until it removes the listener.
  rows.push_back(sync_row("register_listener", [](Invoke& c) -> RowResult {
    VORN_TRY(std::string event, args::text(c, "event"));
    if (!is_valid_event_name(event)) return vorn::fail(std::string(kInvalidEventNameText));
    AppHandle* app = c.app;
    // The label is copied and the window is addressed by it at each event, so the listener holds
    // no reference to the call or to the window.
    std::string window = c.origin.window_label;
    auto id = app->listen(event, [app, window, event](const std::string& payload) {
      // Native payloads arrive as text. One that does not parse as JSON is still delivered, with
      // null as its payload, so the page does not miss the event itself.
      auto value = json::parse_ordered(payload);
      (void)app->emit_to(window, event, value ? std::move(*value) : Json(nullptr));
    });
    return Json(id);
  }));
  rows.push_back(sync_row("remove_listener", [](Invoke& c) -> RowResult {
    VORN_TRY(std::uint64_t id, args::u64(c, "id"));
    // The answer is null whatever the id, so the page is not told whether a listener was removed.
    c.app->unlisten(id);
    return Json(nullptr);
  }));
  return table_plugin("app", std::move(rows));
}

// "emit_to"'s target: a window label, or {"label": ...}.
Result<std::string, std::string> target_label(Invoke& c) {
  VORN_TRY(nlohmann::json target, args::value(c, "target"));
  if (target.is_string()) return target.get<std::string>();
  // Other fields of the object are ignored: {"label": "main", "x": 1} gives "main". A label that
  // is not a string falls through to the error.
  if (target.is_object() && target.contains("label") && target["label"].is_string()) {
    return target["label"].get<std::string>();
  }
  return vorn::fail(invalid_args_text(c.plugin_command, "target", "expected a window label"));
}

ShellPlugin event_plugin() {
  std::vector<PluginRow> rows;
  // Every page gets every event and its bridge picks its listeners; the
  // shell checks the name and hands out the listener's id.
  rows.push_back(sync_row("listen", [](Invoke& c) -> RowResult {
    VORN_TRY(std::string event, args::text(c, "event"));
    if (!is_valid_event_name(event)) return vorn::fail(std::string(kInvalidEventNameText));
    // One counter for all windows, so ids do not repeat between pages. It starts at 1, which
    // leaves 0 unused, and is atomic so that concurrent calls still get different ids.
    static std::atomic<std::uint64_t> next{1};
    return Json(next.fetch_add(1));
  }));
  rows.push_back(sync_row("unlisten", [](Invoke& c) -> RowResult {
    VORN_TRY(std::string event, args::text(c, "event"));
    // Read only so that a missing or malformed id is an error; "listen" stored nothing here, so
    // there is nothing to remove.
    VORN_TRY(std::uint64_t id, args::u64(c, "eventId"));
    (void)id;
    if (!is_valid_event_name(event)) return vorn::fail(std::string(kInvalidEventNameText));
    return Json(nullptr);
  }));
  rows.push_back(sync_row("emit", [](Invoke& c) -> RowResult {
    VORN_TRY(std::string event, args::text(c, "event"));
    VORN_TRY(auto payload, args::opt_value(c, "payload"));
    // A missing payload is sent as null. The name is not checked in this row; an error from emit()
    // goes back to the page.
    VORN_TRY_VOID(c.app->emit(event, payload ? Json(*payload) : Json(nullptr)));
    return Json(nullptr);
  }));
  rows.push_back(sync_row("emit_to", [](Invoke& c) -> RowResult {
    VORN_TRY(std::string label, target_label(c));
    VORN_TRY(std::string event, args::text(c, "event"));
    VORN_TRY(auto payload, args::opt_value(c, "payload"));
    Json value = payload ? Json(*payload) : Json(nullptr);
    VORN_TRY_VOID(c.app->emit_to(label, event, value));
    // Native listeners hear it as well, as they hear emit().
    if (c.app->listeners().has_listener(event)) c.app->listeners().dispatch(event, value.dump());
    return Json(nullptr);
  }));
  return table_plugin("event", std::move(rows));
}

Result<fs::path, std::string> path_arg(Invoke& c, std::string_view key = "path") {
  VORN_TRY(std::string p, args::text(c, key));
  return fs::path(p);
}

// Joins the paths and removes "." and ".." lexically (no file is read).
Result<fs::path, std::string> joined(Invoke& c) {
  VORN_TRY(std::vector<std::string> parts, args::text_list(c, "paths"));
  fs::path out;
  // An absolute part discards what came before it: "a" and "/b" give "/b". The result is then
  // tidied as text, so "/a", "b", "../c" give "/a/c" even if "b" is a symbolic link to elsewhere.
  // An empty list gives an empty path.
  for (const auto& p : parts) out /= p;
  return out.lexically_normal();
}

std::string text_of(const fs::path& p) {
  std::string s = p.string();
  // "a/b/" and "a/b" are one path for the page.
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

ShellPlugin path_plugin() {
  std::vector<PluginRow> rows;
  // {"directory": "download", "path"?}: a folder by its variable name
  // ("home", "download", "appData", ...), with `path` joined to it.
  rows.push_back(sync_row("resolve_directory", [](Invoke& c) -> RowResult {
    VORN_TRY(std::string name, args::text(c, "directory"));
    VORN_TRY(auto sub, args::opt_text(c, "path"));
    std::string variable;
    // Folder variables are looked up in capitals, so "appData" becomes "APPDATA". The cast to
    // unsigned char is needed because std::toupper is undefined for negative values.
    for (char ch : name) variable.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    auto folder = folder_variable(variable, c.app);
    if (!folder) return vorn::fail("unknown path: no folder " + name);
    fs::path out = *folder;
    if (sub) out /= *sub;
    return Json(text_of(out.lexically_normal()));
  }));
  rows.push_back(sync_row("resolve", [](Invoke& c) -> RowResult {
    VORN_TRY(fs::path p, joined(c));
    std::error_code ec;
    // The error_code form turns an unavailable working directory into an error answer instead of
    // an exception.
    fs::path base = fs::current_path(ec);
    if (ec) return vorn::fail("unknown path: " + ec.message());
    // In "/home/demo", the paths "x", "..", "y" give "/home/demo/y"; an empty list gives the
    // directory itself, its trailing slash removed by text_of. An absolute path replaces the base.
    return Json(text_of((base / p).lexically_normal()));
  }));
  rows.push_back(sync_row("normalize", [](Invoke& c) -> RowResult {
    VORN_TRY(fs::path p, path_arg(c));
    // Normalising an empty path leaves it empty, so the current directory is named explicitly.
    if (p.empty()) return Json(".");
    return Json(text_of(p.lexically_normal()));
  }));
  rows.push_back(sync_row("join", [](Invoke& c) -> RowResult {
    VORN_TRY(fs::path p, joined(c));
    return Json(p.empty() ? std::string(".") : text_of(p));
  }));
  rows.push_back(sync_row("dirname", [](Invoke& c) -> RowResult {
    VORN_TRY(fs::path p, path_arg(c));
    // The trailing slash has to go first: the parent of "/a/b/" would otherwise come out as "/a/b"
    // and not "/a".
    fs::path normal = fs::path(text_of(p.lexically_normal()));
    // A bare name such as "file.txt" has no parent path. The root needs the second test, because
    // "/" reports itself as its own parent.
    if (!normal.has_parent_path() || normal == normal.root_path()) return vorn::fail("Couldn't get the parent directory");
    return Json(text_of(normal.parent_path()));
  }));
  rows.push_back(sync_row("extname", [](Invoke& c) -> RowResult {
    VORN_TRY(fs::path p, path_arg(c));
    std::string ext = fs::path(text_of(p)).extension().string();
    // An extension includes its dot, so fewer than two characters means none ("notes") or a lone
    // dot ("notes."). "a.tar.gz" gives "gz", and ".profile" counts as a name without an extension.
    if (ext.size() < 2) return vorn::fail("Couldn't get the extension of the file");
    return Json(ext.substr(1));
  }));
  rows.push_back(sync_row("basename", [](Invoke& c) -> RowResult {
    VORN_TRY(fs::path p, path_arg(c));
    VORN_TRY(auto ext, args::opt_text(c, "ext"));
    std::string base = fs::path(text_of(p)).filename().string();
    // The root has no last component, so "/" ends here as well.
    if (base.empty() || base == "..") return vorn::fail("Couldn't get the basename");
    // The name must be longer than the suffix, so it is never cut to nothing: "a.txt" with ".txt"
    // gives "a", while ".txt" with ".txt" stays whole.
    if (ext && base.size() > ext->size() && base.ends_with(*ext)) base.resize(base.size() - ext->size());
    return Json(base);
  }));
  rows.push_back(sync_row("is_absolute", [](Invoke& c) -> RowResult {
    VORN_TRY(fs::path p, path_arg(c));
    return Json(p.is_absolute());
  }));
  return table_plugin("path", std::move(rows));
}

ShellPlugin resources_plugin() {
  std::vector<PluginRow> rows;
  rows.push_back(sync_row("close", [](Invoke& c) -> RowResult {
    VORN_TRY(std::uint64_t rid, args::u64(c, "rid"));
    // Closing runs the resource's own callback, which is how a tray icon closed by its rid leaves
    // the desktop. When close() reports false, the page gets an error, unlike remove_by_id of the
    // tray plugin, which answers false.
    if (!resources_of(*c.app)->close(rid)) return vorn::fail(invalid_resource_text(rid));
    return Json(nullptr);
  }));
  return table_plugin("resources", std::move(rows));
}

}  // namespace

std::vector<ShellPlugin> builtin_plugins() {
  std::vector<ShellPlugin> out;
  out.push_back(app_plugin());
  out.push_back(event_plugin());
  out.push_back(path_plugin());
  out.push_back(resources_plugin());
  out.push_back(builtin_window_plugin());
  out.push_back(builtin_webview_plugin());
  out.push_back(builtin_menu_plugin());
  out.push_back(builtin_tray_plugin());
  return out;
}

}  // namespace vorn::shell
