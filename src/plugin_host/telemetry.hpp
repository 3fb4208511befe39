#pragma once
// Plugin incidents: a log line and the interface event "plugin:incident".

#include <memory>
#include <string_view>

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins {

/// Logs "📋 Plugin incident: kind=<kind> plugin=<id> detail=<detail>" and,
/// with an application handle, emits "plugin:incident" with {"kind",
/// "pluginId", "detail", "at"} ("at": UTC RFC 3339 with "+00:00"). An emit
/// failure is logged; nothing is returned.
void record_plugin_incident(const std::shared_ptr<shell::AppHandle>& app, std::string_view kind,
                            std::string_view plugin_id, std::string_view detail);

}  // namespace vorn::plugins
