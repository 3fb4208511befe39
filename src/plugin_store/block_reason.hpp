#pragma once
// Why the plugin store refuses to let a plugin run (PluginStore::block_reason).
// The kind is written as "pending-restart", "quarantined", "failed" or
// "disabled" (the "reason" member of a blocked command error).

#include <string>

#include <vorn/json/codec.hpp>

namespace vorn::plugins {

enum class PluginBlockKind { pending_restart, quarantined, failed, disabled };

inline constexpr json::EnumName<PluginBlockKind> kPluginBlockKindNames[] = {
    {PluginBlockKind::pending_restart, "pending-restart"},
    {PluginBlockKind::quarantined, "quarantined"},
    {PluginBlockKind::failed, "failed"},
    {PluginBlockKind::disabled, "disabled"},
};
constexpr auto json_enum_names(PluginBlockKind) { return json::names(kPluginBlockKindNames); }

struct PluginBlockReason {
  PluginBlockKind kind;
  std::string message;  // "Plugin '<id>' is quarantined", ...
  bool operator==(const PluginBlockReason&) const = default;
};

}  // namespace vorn::plugins
