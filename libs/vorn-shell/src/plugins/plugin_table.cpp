/*
 * Builds a plugin from named rows. Its `handle` runs the first row whose name equals the call's
 * plugin command and returns true, or returns false when no row has that name. Rows answer through
 * the call's responder, at once or later; sync_row turns a returned result or error into that
 * answer.
 */
#include "vorn/shell/plugins/plugin_table.hpp"

#include <memory>

namespace vorn::shell {

PluginRow sync_row(std::string name, std::function<RowResult(Invoke&)> body) {
  return PluginRow{std::move(name), [body = std::move(body)](Invoke& call) { answer_with(call.responder, body(call)); }};
}

std::string not_provided_text(std::string_view plugin, std::string_view command) {
  return "plugin:" + std::string(plugin) + "|" + std::string(command) + " is not provided by this shell";
}

PluginRow not_provided_row(std::string_view plugin, std::string name) {
  std::string text = not_provided_text(plugin, name);
  return PluginRow{std::move(name), [text = std::move(text)](Invoke& call) { call.responder.reject_text(text); }};
}

void answer_with(const Responder& responder, RowResult result) {
  if (result) {
    responder.resolve(std::move(*result));
  } else {
    responder.reject_text(result.error());
  }
}

ShellPlugin table_plugin(std::string name, std::vector<PluginRow> rows) {
  // Copies of `handle` share this one table, which is not changed after this.
  auto table = std::make_shared<const std::vector<PluginRow>>(std::move(rows));
  ShellPlugin p;
  p.name = std::move(name);
  p.handle = [table](Invoke& call) {
    for (const auto& row : *table) {
      if (row.name == call.plugin_command) {
        row.run(call);
        return true;
      }
    }
    return false;
  };
  return p;
}

}  // namespace vorn::shell
