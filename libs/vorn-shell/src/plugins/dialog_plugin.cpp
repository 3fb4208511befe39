// The "dialog" plugin's commands: arguments in, one answer out.

#include "vorn/shell/plugins/dialog_plugin.hpp"

#include <memory>

#include "vorn/json/codec.hpp"
#include "vorn/shell/core/app_handle.hpp"
#include "vorn/shell/plugins/plugin_args.hpp"
#include "vorn/shell/plugins/plugin_table.hpp"

namespace vorn::shell {

namespace {

// An absent or null `filters` gives an empty list, while one malformed entry refuses the whole
// argument. [{"name": "Images", "extensions": ["png", "jpg"]}] becomes one DialogFilter with two
// extensions.
Result<std::vector<DialogFilter>, std::string> filters_arg(Invoke& c) {
  VORN_TRY(auto value, args::opt_value(c, "filters"));
  std::vector<DialogFilter> out;
  if (!value) return out;
  auto invalid = [&] { return vorn::fail(invalid_args_text(c.plugin_command, "filters", "expected a list of {name, extensions}")); };
  if (!value->is_array()) return invalid();
  for (const auto& f : *value) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions")) return invalid();
    auto ext = json::from_value<std::vector<std::string>>(f["extensions"]);
    if (!ext) return invalid();
    out.push_back(DialogFilter{f["name"].get<std::string>(), std::move(*ext)});
  }
  return out;
}

// Arguments are read in a fixed order and the first bad one ends the call through VORN_TRY, so a
// request is returned complete or not at all. Arguments that don't belong to `kind` are not looked
// at: `multiple` on a save dialog is ignored, not refused.
Result<DialogRequest, std::string> request_of(Invoke& c, DialogRequest::Kind kind) {
  DialogRequest r;
  r.kind = kind;
  VORN_TRY(auto title, args::opt_text(c, "title"));
  r.title = title.value_or("");
  if (kind == DialogRequest::Kind::Message) {
    VORN_TRY(r.message, args::text(c, "message"));
    VORN_TRY(auto level, args::opt_text(c, "kind"));
    r.level = level.value_or("info");
    if (r.level != "info" && r.level != "warning" && r.level != "error") {
      return vorn::fail(invalid_args_text(c.plugin_command, "kind", "expected \"info\", \"warning\" or \"error\""));
    }
    VORN_TRY(auto ok, args::opt_text(c, "okLabel"));
    VORN_TRY(auto cancel, args::opt_text(c, "cancelLabel"));
    // An absent label and an empty one look the same to the host from here on.
    r.ok_label = ok.value_or("");
    r.cancel_label = cancel.value_or("");
    return r;
  }
  VORN_TRY(r.default_path, args::opt_text(c, "defaultPath"));
  VORN_TRY(r.filters, filters_arg(c));
  if (kind == DialogRequest::Kind::Open) {
    VORN_TRY(auto directory, args::opt_boolean(c, "directory"));
    VORN_TRY(auto multiple, args::opt_boolean(c, "multiple"));
    r.directory = directory.value_or(false);
    r.multiple = multiple.value_or(false);
  }
  return r;
}

PluginRow dialog_row(std::string name, DialogRequest::Kind kind, std::shared_ptr<const DialogHost> host) {
  return PluginRow{std::move(name), [kind, host](Invoke& c) {
    auto request = request_of(c, kind);
    if (!request) return (void)c.responder.reject_text(request.error());
    // `c` is a reference to the current call and the posted task may run after it has returned, so
    // what the task needs is copied out first. `app` stays a bare pointer and has to outlive the
    // task.
    Responder responder = c.responder;
    AppHandle* app = c.app;
    std::string window = c.origin.window_label;
    app->post_main([app, host, window, request = std::move(*request), responder] {
      // The responder is copied once more into the callback, so the host can answer after this
      // task has ended.
      host->show(*app, window, request, [responder](nlohmann::ordered_json answer) { responder.resolve(std::move(answer)); });
    });
  }};
}

}  // namespace

ShellPlugin dialog_plugin(DialogHost host) {
  // The three rows share one const host, kept alive by their closures and by a posted task.
  auto shared = std::make_shared<const DialogHost>(std::move(host));
  std::vector<PluginRow> rows;
  rows.push_back(dialog_row("open", DialogRequest::Kind::Open, shared));
  rows.push_back(dialog_row("save", DialogRequest::Kind::Save, shared));
  rows.push_back(dialog_row("message", DialogRequest::Kind::Message, shared));
  return table_plugin("dialog", std::move(rows));
}

}  // namespace vorn::shell
