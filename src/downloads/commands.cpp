/*
 * Answers download queries from the registry's in-memory reports and carries out controls by
 * running a command of the plugin that owns the session. A control looks the session up to learn
 * its plugin id, then passes through run_control and send_download_control to the plugin's route.
 * No control writes to the registry, so a successful reply means that the plugin's command ended
 * without an error, not that the stored status has changed.
 */
#include "downloads/commands.hpp"

#include "downloads/download_registry.hpp"
#include "plugin_host/lifecycle/dispatch.hpp"
#include "plugin_store/plugin_id.hpp"
#include "vorn/log/log.hpp"

namespace vorn::downloads {

namespace {

const vorn::log::Logger kCommandsLog("Vorn::downloads::commands");

// Uses the tree form of each report, so percentages are widened to f64. No sessions give an empty
// array, not null.
plugin_api::JsonValue sessions_value(const std::vector<plugins::DownloadInfo>& infos) {
  plugin_api::JsonValue out = plugin_api::JsonValue::array();
  for (const auto& info : infos) out.push_back(plugins::download_info_to_value(info));
  return out;
}

/// The steps every control shares once its plugin command is chosen.
rt::Awaitable<DownloadReply> run_control(RegistryPtr registry, PluginRegistryPtr plugins, std::string id,
                                         std::string command, std::string failure_prefix, std::string done_line) {
  // This is a copy, so no registry lock is held across the co_await below, and a session removed
  // meanwhile does not disturb the command.
  auto session = registry->get_session(id);
  if (!session) co_return fail("Download not found: " + id);
  plugin_api::JsonValue args = plugin_api::JsonValue::object();
  args["id"] = id;
  auto sent = send_download_control(std::move(plugins), session->plugin_id, std::move(command), std::move(args));
  auto reply = co_await std::move(sent);
  // A plugin error "disk full" on a pause reads "Failed to pause download: disk full". The
  // not-found error above carries no such prefix.
  if (!reply) co_return fail(failure_prefix + reply.error());
  kCommandsLog.info("{}", done_line);
  co_return plugin_api::JsonValue(nullptr);  // the plugin's reply is not passed on
}

}  // namespace

DownloadReply list_downloads(RegistryPtr registry) {
  kCommandsLog.info("📋 list_downloads command called");
  auto sessions = registry->list_sessions();
  kCommandsLog.info("📋 Returning {} downloads", sessions.size());
  return sessions_value(sessions);
}

DownloadReply get_download(RegistryPtr registry, std::string id) {
  auto session = registry->get_session(id);
  // An unknown id is a success with null here, while run_control turns the same case into an
  // error.
  if (!session) return plugin_api::JsonValue(nullptr);
  return plugins::download_info_to_value(*session);
}

DownloadReply list_downloads_by_plugin(RegistryPtr registry, std::string plugin_id) {
  return sessions_value(registry->list_sessions_by_plugin(plugin_id));
}

rt::Awaitable<DownloadReply> send_download_control(PluginRegistryPtr plugins, std::string plugin_id,
                                                   std::string command, plugin_api::JsonValue args) {
  if (!plugins::validate_plugin_id(plugin_id)) co_return fail(plugins::lifecycle::command_not_found_text(command, plugin_id));
  // The id and the command are passed without a move because the not-found text below still needs
  // them.
  auto running = plugins::lifecycle::run_command_route(std::move(plugins), plugin_id, command, std::move(args));
  // There are two layers to unwrap: an empty optional means that no route was found, and a result
  // holding an error means that the command ran and failed.
  std::optional<plugins::lifecycle::CommandResult> result = co_await std::move(running);
  if (!result) co_return fail(plugins::lifecycle::command_not_found_text(command, plugin_id));
  if (!*result) co_return fail(result->error().display());
  co_return std::move(**result);
}

rt::Awaitable<DownloadReply> cancel_download(RegistryPtr registry, PluginRegistryPtr plugins, std::string id,
                                             std::optional<bool> remove_files) {
  kCommandsLog.info("❌ cancel_download called for: {} (remove_files: {})", id,
                    remove_files ? (*remove_files ? "Some(true)" : "Some(false)") : "None");
  // An absent flag counts as false, so files are removed only on an explicit true. The log line
  // above still tells the two apart.
  const bool remove = remove_files.value_or(false);
  return run_control(std::move(registry), std::move(plugins), std::move(id), remove ? "delete" : "forget",
                     "Failed to cancel download: ", "✅ cancel_download successful");
}

// The session's current status is not checked: pausing a paused download still sends the command,
// and the plugin decides what that means.
rt::Awaitable<DownloadReply> pause_download(RegistryPtr registry, PluginRegistryPtr plugins, std::string id) {
  kCommandsLog.info("⏸️ pause_download called for: {}", id);
  return run_control(std::move(registry), std::move(plugins), std::move(id), "pause", "Failed to pause download: ",
                     "✅ pause_download successful");
}

rt::Awaitable<DownloadReply> resume_download(RegistryPtr registry, PluginRegistryPtr plugins, std::string id) {
  kCommandsLog.info("▶️ resume_download called for: {}", id);
  return run_control(std::move(registry), std::move(plugins), std::move(id), "start", "Failed to resume download: ",
                     "✅ resume_download successful");
}

}  // namespace vorn::downloads
