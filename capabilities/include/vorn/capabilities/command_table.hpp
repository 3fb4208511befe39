#pragma once
// The allowed command table: for every "plugin:NAME|command" key the grants
// (page kind, window and web-view patterns, optional numbered scope) under
// which the web interface may call it.
//
// It is derived from the capability files ("capabilities/*.json") and the
// manifests, once, by these rules:
// - each grant of a capability, in order, resolves to its commands; every
//   allowed command gets one entry under its key (so a command granted twice
//   has two entries), every refused command one entry in `denied`;
// - a grant written as an object {"identifier", "allow", "deny"} carries a
//   scope: each command it allows gets its own numbered scope with those
//   objects (ids from 1, in grant order);
// - scope objects a manifest's own permissions carry are not granted: a
//   capability grants scope only explicitly, so `plugin_scopes` stays empty;
// - the key of a command of manifest "core:X" is "plugin:X|command".

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/capabilities/config_files.hpp"
#include "vorn/capabilities/manifest.hpp"

namespace vorn::capabilities {

/// Which pages an entry admits: pages the application serves itself
/// (`local`), or remote pages whose URL matches `url_pattern`.
struct ExecutionContext {
  bool local = true;
  std::string url_pattern;  // remote only
  friend bool operator==(const ExecutionContext&, const ExecutionContext&) = default;
};

struct AllowedCommandEntry {
  ExecutionContext context;
  /// Wildcard patterns ("*", "?", "[...]") over window labels.
  std::vector<std::string> windows;
  /// Wildcard patterns over web-view labels.
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> scope_id;
  friend bool operator==(const AllowedCommandEntry&, const AllowedCommandEntry&) = default;
};

struct CommandScope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
  friend bool operator==(const CommandScope&, const CommandScope&) = default;
};

using CommandEntries = std::map<std::string, std::vector<AllowedCommandEntry>>;

struct AllowedCommandTable {
  CommandEntries allowed;
  CommandEntries denied;
  std::map<std::uint64_t, CommandScope> scopes;
  std::map<std::string, CommandScope> plugin_scopes;
  bool checks_app_commands = false;
};

/// One grant of a capability: a permission reference, with the scope given
/// alongside it when written in object form.
struct CapabilityGrant {
  std::string reference;
  std::optional<CommandScope> scope;
};

/// One capability file.
struct Capability {
  std::string identifier;
  std::string description;
  bool local = true;
  /// Remote URL patterns admitted besides (or instead of) local pages.
  std::vector<std::string> remote_urls;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<CapabilityGrant> grants;
};

/// Reads the capability files ("capabilities/*.json") among `files`, keyed by
/// identifier. Fails on malformed JSON, unknown or ill-typed members, an
/// identifier given twice, or a capability that names no window or web view.
[[nodiscard]] Result<std::map<std::string, Capability>, std::string> read_capabilities(
    std::span<const ConfigFile> files);

/// Derives the table from the capabilities in force (by the rules above).
/// Fails when a grant's reference does not resolve or a pattern is invalid.
[[nodiscard]] Result<AllowedCommandTable, std::string> resolve_command_table(
    const ManifestTable& manifests, std::span<const Capability* const> in_force);

/// The command key of a manifest command: "plugin:" + name + "|" + command,
/// where name is the key without a leading "core:".
[[nodiscard]] std::string command_key(std::string_view plugin_key, std::string_view command);

/// True when `pattern` is a well-formed wildcard pattern (brackets closed).
[[nodiscard]] bool is_valid_pattern(std::string_view pattern);
/// Unix file-name-style match of the whole text ("*" also matches "/").
[[nodiscard]] bool pattern_matches(std::string_view pattern, std::string_view text);

}  // namespace vorn::capabilities
