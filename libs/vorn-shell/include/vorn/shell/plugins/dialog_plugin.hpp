#pragma once
// The "dialog" add-on plugin: native file and message dialogs.
//
//   open {title?, directory?, multiple?, defaultPath?, filters? [{name, extensions}]}
//        -> null (cancelled), a path, or a list of paths (multiple)
//   save {title?, defaultPath?, filters?} -> null or a path
//   message {message, title?, kind? ("info", "warning", "error"), okLabel?, cancelLabel?}
//        -> true (accepted) or false
//
// A dialog is shown on the GTK thread, modal to the calling window, and the
// call is answered when it closes; the GTK thread never waits for it. When
// the window closes first, the dialog goes with it and the call is answered
// once, as cancelled.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorn/shell/core/plugin.hpp"

namespace vorn::shell {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogRequest {
  enum class Kind { Open, Save, Message };
  Kind kind = Kind::Open;
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> default_path;
  std::vector<DialogFilter> filters;
  std::string message;
  std::string level = "info";
  std::string ok_label;
  std::string cancel_label;
};

/// Called once, on the GTK thread, with the dialog's answer.
using DialogAnswer = std::function<void(nlohmann::ordered_json)>;

/// Shows dialogs. `show` runs on the GTK thread and returns at once.
struct DialogHost {
  std::function<void(AppHandle& app, const std::string& window_label, const DialogRequest& request,
                     DialogAnswer answer)>
      show;
};

/// GTK's native dialogs (the desktop's portal where there is one).
[[nodiscard]] DialogHost gtk_dialogs();

[[nodiscard]] ShellPlugin dialog_plugin(DialogHost host);

}  // namespace vorn::shell
