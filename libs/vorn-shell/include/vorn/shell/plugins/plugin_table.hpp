#pragma once
// A shell plugin built from a table of command rows, the form every
// built-in and add-on plugin of the shell takes.
//
//   std::vector<PluginRow> rows = {
//       sync_row("version", [](Invoke& call) -> RowResult { return call.app->context().version; }),
//       not_provided_row("window", "activity_name"),
//   };
//   ShellPlugin p = table_plugin("app", std::move(rows));
//
// A sync row's body runs on the thread that delivered the call and its
// result answers the call; other rows own answering through
// `call.responder` (possibly later, from any thread). A command of no row is
// declined ("Command {} not found").

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/shell/core/ipc.hpp"
#include "vorn/shell/core/plugin.hpp"

namespace vorn::shell {

using RowResult = Result<nlohmann::ordered_json, std::string>;

struct PluginRow {
  std::string name;
  std::function<void(Invoke&)> run;
};

[[nodiscard]] PluginRow sync_row(std::string name, std::function<RowResult(Invoke&)> body);
/// A row that answers "plugin:P|c is not provided by this shell": the
/// command's meaning belongs to another platform.
[[nodiscard]] PluginRow not_provided_row(std::string_view plugin, std::string name);
[[nodiscard]] std::string not_provided_text(std::string_view plugin, std::string_view command);

/// Answers a call with a body's result.
void answer_with(const Responder& responder, RowResult result);

[[nodiscard]] ShellPlugin table_plugin(std::string name, std::vector<PluginRow> rows);

}  // namespace vorn::shell
