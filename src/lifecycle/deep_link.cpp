/*
 * Hands links to the frontend as events and brings the main window forward on a second launch.
 * Links the process started with are emitted once, during registration; later ones come through
 * the listener set up there, and both kinds leave as the same event. When the main window does not
 * exist, a second launch or a later link first restores it from server mode.
 */
#include "deep_link.hpp"

#include <nlohmann/json.hpp>

#include "server_mode/server_mode.hpp"
#include "vorn/log/log.hpp"
#include "vorn/shell/plugins/deep_link_service.hpp"

namespace vorn::deep_link {

namespace {

const vorn::log::Logger kLog("Vorn::app_builder");

constexpr const char* kMainWindow = "main";
constexpr const char* kReceivedEvent = "deep-link-received";

}  // namespace

std::string loggable(const url::Url& link) {
  std::string out(link.scheme());
  out += ':';
  if (link.has_host()) {
    out += "//";
    out += link.host();
  }
  out += link.pathname();
  return out;
}

void on_second_instance(shell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  if (auto window = app.get_window(kMainWindow)) {
    window->set_focus();
    window->unminimize();
    window->show();
    kLog.info("🪟 Brought existing Vorn window to focus (single instance)");
    return;
  }
  server_mode::restore_from_server_mode(app);
  kLog.info("🪟 Restored Vorn window from server mode (single instance)");
}

void register_deep_link_handler(shell::AppHandle& app) {
  if (auto service = app.try_state<shell::DeepLinkService>()) {
    for (const auto& link : service->current_links()) {
      kLog.info("🔗 [DeepLink] App launched with URL: {}", loggable(link));
      // A failed emit is only logged, so the remaining links still get their turn.
      if (auto r = app.emit(kReceivedEvent, link.href()); !r) {
        kLog.error("🔗 [DeepLink] Failed to emit launch URL: {}", r.error());
      }
    }
  }
  // The application handle outlives its listeners.
  app.listen(shell::kNewUrlEvent, [app = &app](const std::string& payload) { on_deep_link_url(*app, payload); });
  kLog.info("🔗 [DeepLink] Handler registered");
}

void on_deep_link_url(shell::AppHandle& app, const std::string& payload_json) {
  // With exceptions off, malformed text parses to a discarded value, which is not an array, so the
  // next check covers both cases.
  const auto payload = nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  if (!payload.is_array()) return;
  // The whole payload is checked before anything happens: one bad item after a good link means no
  // restore and no event for either.
  std::vector<url::Url> links;
  for (const auto& item : payload) {
    if (!item.is_string()) return;
    auto link = url::Url::parse(item.get_ref<const std::string&>());
    if (!link) return;
    links.push_back(std::move(*link));
  }
  if (!app.get_window(kMainWindow)) {
    kLog.info("🔗 [DeepLink] No window (server mode); restoring UI for link");
    server_mode::restore_from_server_mode(app);
  }
  for (const auto& link : links) {
    kLog.info("🔗 [DeepLink] Received URL while running: {}", loggable(link));
    if (auto r = app.emit(kReceivedEvent, link.href()); !r) {
      kLog.error("🔗 [DeepLink] Failed to emit URL to frontend: {}", r.error());
    }
  }
}

}  // namespace vorn::deep_link
