/*
 * Offers the callback server to web views as the commands start and cancel. oauth_router picks a
 * handler by command name; the handler reads its argument, calls the matching oauth_*_command
 * function and answers the invocation once, with a value or an error text.
 */
#include "vorn/plugin_oauth/plugin.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vorn/json/json.hpp"
#include "vorn/shell/core/app_handle.hpp"

namespace vorn::plugin_oauth {

namespace {

// The redirect's Location line is built from the text: a CR or LF in it
// would add header lines (or a body) of the caller's choosing.
Result<void, std::string> check_redirect_uri(const std::string& uri) {
  for (char c : uri) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      return vorn::fail(fmt::format(
          "redirect_uri must not contain control characters (such as CR or LF): found 0x{:02X}", b));
    }
  }
  return {};
}

void start(shell::Invoke& invoke, const ServerOptions& options) {
  constexpr std::string_view kCommand = "start";
  auto value = shell::lookup_arg(invoke, kCommand, "config", false);
  if (!value) {
    invoke.responder.reject_text(value.error());
    return;
  }
  std::optional<OauthConfig> config;
  // A missing config and an explicit null mean the same, so the pointer is tested before the value
  // behind it.
  if (*value != nullptr && !(*value)->is_null()) {
    auto read = oauth_config_from_json(**value);
    if (!read) {
      invoke.responder.reject_text(shell::invalid_args_text(kCommand, "config", read.error()));
      return;
    }
    config = std::move(*read);
  }
  // The result is not tested here, because start_callback_server refuses a null window with an
  // error text.
  auto window = invoke.app->get_window(invoke.origin.window_label);
  auto port = oauth_start_command(*invoke.app, std::move(window), std::move(config), options);
  if (port) {
    invoke.responder.resolve(*port);
  } else {
    invoke.responder.reject_text(port.error());
  }
}

void cancel(shell::Invoke& invoke) {
  constexpr std::string_view kCommand = "cancel";
  auto value = shell::lookup_arg(invoke, kCommand, "port", true);
  if (!value) {
    invoke.responder.reject_text(value.error());
    return;
  }
  // The conversion to uint16_t also checks the range: -1 is rejected as an invalid argument.
  auto port = json::from_value<std::uint16_t>(**value);
  if (!port) {
    invoke.responder.reject_text(shell::invalid_args_text(kCommand, "port", port.error().text()));
    return;
  }
  auto done = oauth_cancel_command(*port);
  if (done) {
    invoke.responder.resolve(nullptr);
  } else {
    invoke.responder.reject_text(done.error());
  }
}

}  // namespace

// The caller's own response wins. Only without one is the application's entry for this plugin
// used, and only if it is a string; other types are ignored.
Result<std::uint16_t, std::string> oauth_start_command(shell::AppHandle& app, std::shared_ptr<shell::Window> window,
                                                       std::optional<OauthConfig> config,
                                                       const ServerOptions& options) {
  OauthConfig complete = config.value_or(OauthConfig{});
  if (!complete.response) {
    const auto& plugins = app.context().plugin_config;
    if (auto it = plugins.find(kPluginName); it != plugins.end() && it->second.is_string()) {
      complete.response = it->second.get<std::string>();
    }
  }
  // Done before the server starts, so a refused URI leaves no socket or thread behind.
  if (complete.redirect_uri) VORN_TRY_VOID(check_redirect_uri(*complete.redirect_uri));
  return start_callback_server(std::move(complete), std::move(window), options);
}

Result<void, std::string> oauth_cancel_command(std::uint16_t port) { return send_oauth_cancel(port); }

// Returning false leaves the invocation unanswered, so the caller has to reply to an unknown
// command.
bool oauth_router(shell::Invoke& invoke, const ServerOptions& options) {
  if (invoke.plugin_command == "start") {
    start(invoke, options);
    return true;
  }
  if (invoke.plugin_command == "cancel") {
    cancel(invoke);
    return true;
  }
  return false;
}

// The handler keeps its own copy of the options, since it is called after this function has
// returned.
shell::ShellPlugin build_oauth_plugin(ServerOptions options) {
  return shell::ShellPlugin{
      .name = kPluginName, .handle = [options](shell::Invoke& invoke) { return oauth_router(invoke, options); },
      .init = {}};
}

}  // namespace vorn::plugin_oauth
