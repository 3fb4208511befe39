/*
 * Picks links out of a program's arguments by comparing each parsed URL's scheme with a configured
 * list. The plugin's init reads that list from the configuration and puts a DeepLinkService into
 * the app's state, and the service collects the launch links as it is built. "get_current" later
 * reads them from that state, while take_launch filters another set of arguments and dispatches
 * its links to native listeners without storing them.
 */
#include "vorn/shell/plugins/deep_link_service.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "vorn/base/process_args.hpp"
#include "vorn/shell/core/app_handle.hpp"
#include "vorn/shell/core/plugin.hpp"

namespace vorn::shell {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

DeepLinkService::DeepLinkService(std::vector<std::string> schemes, const std::vector<std::string>& launch_args)
    : schemes_(std::move(schemes)) {
  // Must come before links_in, which compares schemes exactly and would miss one configured as
  // "MyApp".
  for (auto& s : schemes_) s = lower(s);
  launch_links_ = links_in(launch_args);
}

// Anything missing or of the wrong type gives an empty list, with which no link matches; entries
// that are not strings are skipped.
std::vector<std::string> DeepLinkService::schemes_of(const nlohmann::json& config) {
  std::vector<std::string> schemes;
  if (!config.is_object()) return schemes;
  auto desktop = config.find("desktop");
  if (desktop == config.end() || !desktop->is_object()) return schemes;
  auto list = desktop->find("schemes");
  if (list == desktop->end() || !list->is_array()) return schemes;
  for (const auto& s : *list) {
    if (s.is_string()) schemes.push_back(lower(s.get<std::string>()));
  }
  return schemes;
}

std::vector<url::Url> DeepLinkService::links_in(const std::vector<std::string>& args) const {
  std::vector<url::Url> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto parsed = url::Url::parse(args[i]);
    if (!parsed) continue;
    if (std::find(schemes_.begin(), schemes_.end(), parsed->scheme()) == schemes_.end()) continue;
    links.push_back(std::move(*parsed));
  }
  return links;
}

void DeepLinkService::take_launch(AppHandle& app, const std::vector<std::string>& args) const {
  const auto links = links_in(args);
  if (links.empty()) return;
  nlohmann::json hrefs = nlohmann::json::array();
  for (const auto& link : links) hrefs.push_back(link.href());
  // The payload is the text of a JSON array, even for a single link.
  app.listeners().dispatch(kNewUrlEvent, hrefs.dump());
}

ShellPlugin deep_link_plugin(std::optional<std::vector<std::string>> launch_args) {
  ShellPlugin plugin;
  plugin.name = "deep-link";
  plugin.init = [launch_args = std::move(launch_args)](AppHandle& app) -> Result<void, std::string> {
    const auto& config = app.context().plugin_config;
    auto entry = config.find("deep-link");
    std::vector<std::string> schemes =
        entry == config.end() ? std::vector<std::string>{} : DeepLinkService::schemes_of(entry->second);
    app.manage(std::make_shared<DeepLinkService>(std::move(schemes),
                                                 launch_args ? *launch_args : vorn::process_arguments()));
    return {};
  };
  // "get_current": the links this process was started with, null when none.
  plugin.handle = [](Invoke& call) {
    // False tells the caller that this plugin has no such command.
    if (call.plugin_command != "get_current") return false;
    auto links = call.app->try_state<DeepLinkService>();
    nlohmann::ordered_json out = nullptr;
    if (links && !links->current_links().empty()) {
      out = nlohmann::ordered_json::array();
      for (const auto& link : links->current_links()) out.push_back(link.href());
    }
    call.responder.resolve(std::move(out));
    return true;
  };
  return plugin;
}

}  // namespace vorn::shell
