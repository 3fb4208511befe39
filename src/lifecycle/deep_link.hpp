#pragma once
// Single instance and deep links: what the application does with a second
// launch and with links of its own URL scheme. Module `app_builder` (log
// target "Vorn::app_builder").
//
// The services are the shell's (vorn/shell/plugins/single_instance.hpp,
// vorn/shell/plugins/deep_link_service.hpp); these are the handlers given to them.
// Deep-link URLs may carry tokens: the log shows their scheme, host and path
// only; the event "deep-link-received" carries the whole serialisation.

#include <string>
#include <vector>

#include "vorn/shell/core/app_handle.hpp"
#include "vorn/url/url.hpp"

namespace vorn::deep_link {

/// The second-launch callback: focuses, unminimizes and shows the window
/// "main", or brings it back from server mode when it does not exist. The
/// arguments and working directory are not read. Any thread.
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

/// During setup: emits "deep-link-received" for each link the process was
/// started with, then listens to "deep-link://new-url" with
/// on_deep_link_url. Never fails; without a deep-link service there are no
/// launch links.
void register_deep_link_handler(shell::AppHandle& app);

/// One "deep-link://new-url" payload (the JSON text of an array of URL
/// strings): brings the window back when there is none, then emits
/// "deep-link-received" per URL, in order. A payload that is not such an
/// array, or holds a text that is not a URL, is ignored without a log line.
void on_deep_link_url(shell::AppHandle& app, const std::string& payload_json);

/// What the log shows of a link: scheme, host and path; no user info, port,
/// query or fragment.
[[nodiscard]] std::string loggable(const url::Url& link);

}  // namespace vorn::deep_link
