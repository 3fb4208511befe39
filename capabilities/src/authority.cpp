/*
 * Decides whether one call from a web view may run and gathers the scope objects that go with it.
 * A call meets two early admissions, then the refusals, then the grants whose page kind and label
 * patterns fit the caller; scopes come from those grants and from any plugin-wide scope. Nothing
 * changes the table after construction, so the pointers a check takes into it stay valid.
 */
#include "vorn/capabilities/authority.hpp"

#include <fmt/format.h>

#include <utility>

namespace vorn::capabilities {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

/// The text before the first "|" followed by "|*" ("*" without a "|").
std::string wildcard_key(std::string_view key) {
  auto bar = key.find('|');
  // A key without a bar falls back to "*", while "plugin:window|title" becomes "plugin:window|*".
  if (bar == std::string_view::npos) return "*";
  return std::string(key.substr(0, bar)) + "|*";
}

const std::vector<AllowedCommandEntry>* find_entries(const CommandEntries& map, std::string_view key) {
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

// An empty list matches no label, so an entry without window patterns can admit only through its
// web-view patterns.
bool any_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& p : patterns) {
    if (pattern_matches(p, label)) return true;
  }
  return false;
}

// A remote entry does not admit the application's own page even if its URL fits, and a local entry
// ignores the URL. After that, one matching label of either kind is enough.
bool entry_admits(const AllowedCommandEntry& e, const CallSite& site) {
  const bool context_ok = e.context.local ? site.local
                                          : (!site.local && pattern_matches(e.context.url_pattern, site.url));
  if (!context_ok) return false;
  return any_matches(e.webviews, site.webview_label) || any_matches(e.windows, site.window_label);
}

/// Where a plugin-wide scope is kept: the plugin name, or "__app-acl__" for
/// the application's own commands.
std::string plugin_scope_name(std::string_view command) {
  if (!command.starts_with(kPluginPrefix)) return "__app-acl__";
  command.remove_prefix(kPluginPrefix.size());
  return std::string(command.substr(0, command.find('|')));
}

}  // namespace

std::string not_allowed_by_acl(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

CommandAuthority::CommandAuthority(AllowedCommandTable table, std::string channel_fetch_command)
    : table_(std::move(table)), channel_fetch_command_(std::move(channel_fetch_command)) {}

Result<ScopeGrant, std::string> CommandAuthority::check(const CallSite& site,
                                                        std::string_view command) const {
  // An unprefixed command from a remote page does not leave here; it needs a table entry, as a
  // plugin command does.
  if (!command.starts_with(kPluginPrefix) && site.local && !table_.checks_app_commands)
    return ScopeGrant{};
  // Without the emptiness test, an empty command would equal an unset name and be admitted.
  if (!channel_fetch_command_.empty() && command == channel_fetch_command_) return ScopeGrant{};

  const std::string wildcard = wildcard_key(command);
  // The presence of the key refuses the call; the patterns in the denied entries are not
  // consulted.
  if (find_entries(table_.denied, command) || find_entries(table_.denied, wildcard))
    return fail(not_allowed_by_acl(command));

  std::vector<const AllowedCommandEntry*> kept;
  for (const auto* list : {find_entries(table_.allowed, command), find_entries(table_.allowed, wildcard)}) {
    if (!list) continue;
    for (const auto& e : *list) {
      if (entry_admits(e, site)) kept.push_back(&e);
    }
  }
  if (kept.empty()) return fail(not_allowed_by_acl(command));

  ScopeGrant grant;
  // Kept entries with scopes 1 and 2 yield the objects of 1 followed by those of 2; an entry
  // without an id adds none.
  for (const auto* e : kept) {
    if (!e->scope_id) continue;
    auto found = table_.scopes.find(*e->scope_id);
    // A dangling id cannot come from resolve_command_table; refuse rather than
    // run the command with less scope than its grant named.
    if (found == table_.scopes.end()) return fail(not_allowed_by_acl(command));
    const CommandScope& scope = found->second;
    grant.allow.insert(grant.allow.end(), scope.allow.begin(), scope.allow.end());
    grant.deny.insert(grant.deny.end(), scope.deny.begin(), scope.deny.end());
  }
  if (auto ps = table_.plugin_scopes.find(plugin_scope_name(command)); ps != table_.plugin_scopes.end()) {
    grant.allow.insert(grant.allow.end(), ps->second.allow.begin(), ps->second.allow.end());
    grant.deny.insert(grant.deny.end(), ps->second.deny.begin(), ps->second.deny.end());
  }
  return grant;
}

}  // namespace vorn::capabilities
