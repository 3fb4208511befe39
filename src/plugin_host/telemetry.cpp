/*
 * Reports a plugin incident twice, first as a warning in the log and then as an event for the
 * interface, so the log keeps it even when the event cannot go out.
 */
#include "plugin_host/telemetry.hpp"

#include <vorn/json/time.hpp>
#include <vorn/log/log.hpp>
#include <vorn/shell/core/app_handle.hpp>

namespace vorn::plugins {

namespace {
const vorn::log::Logger kTelemetryLog("Vorn::plugins::telemetry");
}

void record_plugin_incident(const std::shared_ptr<shell::AppHandle>& app, std::string_view kind,
                            std::string_view plugin_id, std::string_view detail) {
  kTelemetryLog.warn("📋 Plugin incident: kind={} plugin={} detail={}", kind, plugin_id, detail);
  // Without an application handle the log line above is the whole report.
  if (!app) return;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["kind"] = std::string(kind);
  payload["pluginId"] = std::string(plugin_id);
  payload["detail"] = std::string(detail);
  payload["at"] = json::format_rfc3339(json::UtcTime::now(), json::UtcSuffix::plus_zero);
  // The failure ends here as a second warning, since callers get no result to check.
  if (auto sent = app->emit("plugin:incident", payload); !sent) {
    kTelemetryLog.warn("Failed to emit plugin:incident event: {}", sent.error());
  }
}

}  // namespace vorn::plugins
