#pragma once
// Plugin permission manifests: for each plugin key ("dialog", "core:window")
// its commands, default permission set, explicit permissions and named sets,
// and the resolution of permission references against them.
//
// Reference forms: "KEY:IDENT" (split at the last colon, so
// "core:window:default" is the set "default" of "core:window"), or an
// unqualified "IDENT" inside the manifest that holds it. An identifier is
// "default", a named set, an explicit permission, or the implied
// "allow-" + command (each "_" written "-").

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/capabilities/config_files.hpp"

namespace vorn::capabilities {

/// A value of the capability configuration: null, boolean, number, string,
/// list or string-keyed map. Scope objects are maps of strings
/// ({"url": "https://*"}, {"app": "vlc", "path": "$HOME/**"}).
using ScopeValue = nlohmann::json;

struct PermissionSet {
  std::string identifier;
  std::string description;
  /// Permission references in configured order.
  std::vector<std::string> members;
};

struct PluginPermission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<ScopeValue>> scope_allow;
  std::optional<std::vector<ScopeValue>> scope_deny;
};

struct PluginPermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, PluginPermission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  /// Ascending byte order, no name twice.
  std::vector<std::string> commands;
};

/// Plugin key -> manifest, ascending byte order of key.
using ManifestTable = std::map<std::string, PluginPermissionManifest>;

/// Reads the manifest files ("permissions/*.json") among `files`; other
/// files are skipped. Fails on malformed JSON, unknown or ill-typed members,
/// a key given twice, unsorted or repeated command names, or an explicit
/// permission naming a command the plugin does not have.
[[nodiscard]] Result<ManifestTable, std::string> read_permission_manifests(
    std::span<const ConfigFile> files);

/// The manifest table of the compiled-in configuration. Panics if that
/// configuration is invalid (a build defect the tests catch).
[[nodiscard]] ManifestTable build_permission_manifests();

/// One command of one plugin.
struct PluginCommand {
  std::string plugin_key;  // manifest key: "core:window", "dialog"
  std::string command;     // "get_all_windows"
  friend bool operator==(const PluginCommand&, const PluginCommand&) = default;
};

/// What a permission reference grants: commands allowed and refused (each
/// once, in first-seen order) and scope entries, in order.
struct ResolvedPermission {
  std::vector<PluginCommand> allow;
  std::vector<PluginCommand> deny;
  std::vector<ScopeValue> scope_allow;
  std::vector<ScopeValue> scope_deny;
};

/// Resolves `reference`; `holder_key` is the manifest an unqualified
/// reference belongs to. Fails with "permission {} not found" naming the
/// first reference (the given one or a set member) that does not resolve.
[[nodiscard]] Result<ResolvedPermission, std::string> resolve_permission(
    const ManifestTable& manifests, std::string_view reference, std::string_view holder_key = {});

/// The identifier of the implied permission of `command`: "allow-" + command
/// with "_" written "-".
[[nodiscard]] std::string implied_permission_id(std::string_view command);

}  // namespace vorn::capabilities
