#pragma once
// The download commands (log target "Vorn::downloads::commands"): three
// queries of the download registry, and the controls that send a session's
// plugin "pause", "start", "delete" or "forget" with {"id": <session id>}.
//
// A control takes the plugin registry's lock only to take the route and its
// in-flight token; the command runs without it, with no time limit and no
// strikes, and the token is released when it has ended. A session whose
// plugin id is not a valid plugin id is refused without a lookup: route keys
// join id and command with ':', so such an id could name another plugin's
// route.

#include <memory>
#include <optional>
#include <string>

#include "vorn/base/result.hpp"
#include "vorn/plugin_api/plugin_api.hpp"
#include "vorn/runtime/awaitable.hpp"

#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::downloads {

class DownloadRegistry;

using DownloadReply = Result<plugin_api::JsonValue, std::string>;
using RegistryPtr = std::shared_ptr<DownloadRegistry>;
using PluginRegistryPtr = std::shared_ptr<plugins::registry::SharedPluginRegistry>;

[[nodiscard]] DownloadReply list_downloads(RegistryPtr registry);
/// The session, or null.
[[nodiscard]] DownloadReply get_download(RegistryPtr registry, std::string id);
[[nodiscard]] DownloadReply list_downloads_by_plugin(RegistryPtr registry, std::string plugin_id);

/// "delete" when remove_files is true, else "forget". Null on success.
[[nodiscard]] rt::Awaitable<DownloadReply> cancel_download(RegistryPtr registry, PluginRegistryPtr plugins,
                                                           std::string id, std::optional<bool> remove_files);
[[nodiscard]] rt::Awaitable<DownloadReply> pause_download(RegistryPtr registry, PluginRegistryPtr plugins,
                                                          std::string id);
/// Sends "start".
[[nodiscard]] rt::Awaitable<DownloadReply> resume_download(RegistryPtr registry, PluginRegistryPtr plugins,
                                                           std::string id);

/// Runs "plugin:<plugin_id>:<command>" with `args`: the plugin's reply, or
/// "Command not found: <command> (plugin: <id>)", or the command's error.
[[nodiscard]] rt::Awaitable<DownloadReply> send_download_control(PluginRegistryPtr plugins, std::string plugin_id,
                                                                 std::string command, plugin_api::JsonValue args);

}  // namespace vorn::downloads
