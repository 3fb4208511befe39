/*
 * Reads plugin permission manifests from JSON and expands permission references into flat lists of
 * allowed and denied commands and scopes. read_permission_manifests builds a table keyed by
 * plugin, with read_manifest checking each file's structure and command names. Set members are
 * stored as plain text at that stage; whether they name anything is found out only when
 * resolve_permission follows them. That walk is a recursion between Resolver::set and
 * Resolver::reference, which share one growing result.
 */
#include "vorn/capabilities/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "config_reader.hpp"
#include "vorn/base/panic.hpp"

namespace vorn::capabilities {
namespace {

using detail::only_members;
using detail::string_list_member;
using detail::string_member;

Result<PermissionSet, std::string> read_set(const nlohmann::json& node, std::string identifier,
                                            const std::string& where) {
  if (!node.is_object()) return fail(fmt::format("{}: expected an object", where));
  VORN_TRY_VOID(only_members(node, {"description", "permissions"}, where));
  PermissionSet set;
  set.identifier = std::move(identifier);
  VORN_TRY(set.description, string_member(node, "description", where, std::string()));
  VORN_TRY(set.members, string_list_member(node, "permissions", where));
  return set;
}

Result<PluginPermission, std::string> read_permission(const nlohmann::json& node,
                                                      std::string identifier,
                                                      const std::string& where) {
  if (!node.is_object()) return fail(fmt::format("{}: expected an object", where));
  VORN_TRY_VOID(only_members(node, {"description", "commands", "scope"}, where));
  PluginPermission p;
  p.identifier = std::move(identifier);
  if (node.contains("description")) {
    VORN_TRY(auto text, string_member(node, "description", where, std::nullopt));
    p.description = std::move(text);
  }
  // Without "commands" or "scope" the matching fields keep their initial values, so a permission
  // may carry either one alone.
  if (auto it = node.find("commands"); it != node.end()) {
    const std::string at = where + ".commands";
    if (!it->is_object()) return fail(fmt::format("{}: expected an object", at));
    VORN_TRY_VOID(only_members(*it, {"allow", "deny"}, at));
    VORN_TRY(p.commands_allow, string_list_member(*it, "allow", at));
    VORN_TRY(p.commands_deny, string_list_member(*it, "deny", at));
  }
  if (auto it = node.find("scope"); it != node.end()) {
    const std::string at = where + ".scope";
    if (!it->is_object()) return fail(fmt::format("{}: expected an object", at));
    VORN_TRY_VOID(only_members(*it, {"allow", "deny"}, at));
    VORN_TRY(p.scope_allow, detail::scope_list_member(*it, "allow", at));
    VORN_TRY(p.scope_deny, detail::scope_list_member(*it, "deny", at));
  }
  return p;
}

Result<std::pair<std::string, PluginPermissionManifest>, std::string> read_manifest(
    const ConfigFile& file) {
  VORN_TRY(auto doc, detail::parse_object_file(file));
  const std::string where(file.path);
  VORN_TRY_VOID(only_members(doc, {"plugin", "commands", "default", "permissions", "sets"}, where));
  VORN_TRY(std::string key, string_member(doc, "plugin", where, std::nullopt));
  PluginPermissionManifest m;
  VORN_TRY(m.commands, string_list_member(doc, "commands", where));
  // Strict ascending order refuses duplicates too, and the binary search below depends on it. For
  // ["a", "c", "b"] the check fails at i = 2, because "c" < "b" is false; lists of zero or one
  // command skip the loop.
  for (std::size_t i = 1; i < m.commands.size(); ++i) {
    if (!(m.commands[i - 1] < m.commands[i]))
      return fail(fmt::format("{}: commands must be unique and in ascending order (at \"{}\")",
                              where, m.commands[i]));
  }
  if (auto it = doc.find("default"); it != doc.end()) {
    VORN_TRY(auto set, read_set(*it, "default", where + ".default"));
    m.default_set = std::move(set);
  }
  if (auto it = doc.find("permissions"); it != doc.end()) {
    if (!it->is_object()) return fail(fmt::format("{}.permissions: expected an object", where));
    for (const auto& [id, node] : it->items()) {
      const std::string at = where + ".permissions." + id;
      VORN_TRY(auto p, read_permission(node, id, at));
      // Denied commands are checked as well, so a misspelt deny entry is an error instead of being
      // silently without effect.
      for (const auto* list : {&p.commands_allow, &p.commands_deny}) {
        for (const auto& c : *list) {
          if (!std::binary_search(m.commands.begin(), m.commands.end(), c))
            return fail(fmt::format("{}: unknown command \"{}\"", at, c));
        }
      }
      m.permissions.emplace(id, std::move(p));
    }
  }
  if (auto it = doc.find("sets"); it != doc.end()) {
    if (!it->is_object()) return fail(fmt::format("{}.sets: expected an object", where));
    for (const auto& [id, node] : it->items()) {
      // Resolver::reference tests for "default" before it looks at the named sets, so an entry
      // stored here under that id could not be reached.
      if (id == "default")
        return fail(fmt::format("{}.sets: \"default\" is written as the member \"default\"", where));
      VORN_TRY(auto set, read_set(node, id, where + ".sets." + id));
      m.permission_sets.emplace(id, std::move(set));
    }
  }
  return std::pair{std::move(key), std::move(m)};
}

// Keeps the first occurrence and its position, so the result follows the order in which references
// were visited.
void add_unique(std::vector<PluginCommand>& list, PluginCommand c) {
  if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(std::move(c));
}

struct Resolver {
  const ManifestTable& manifests;
  ResolvedPermission out;
  // Pairs of plugin key and set identifier, since the same identifier may occur in several
  // manifests.
  std::set<std::pair<std::string, std::string>> sets_seen;

  // Members without a plugin prefix are looked up in the plugin that owns this set, not in the one
  // where the walk began. The set is recorded before its members are followed, which is what lets
  // a cycle end. The first member that fails ends the walk.
  Result<void, std::string> set(const std::string& key, const PermissionSet& s) {
    // A set reached twice (shared by two parents, or a cycle) adds nothing new.
    if (!sets_seen.emplace(key, s.identifier).second) return {};
    for (const auto& member : s.members) VORN_TRY_VOID(reference(member, key));
    return {};
  }

  Result<void, std::string> reference(std::string_view ref, std::string_view holder) {
    std::string key;
    std::string id;
    // The last colon splits the reference, so a key may itself contain colons: "a:b:allow-x" gives
    // key "a:b" and id "allow-x". Without a colon, "allow-x" belongs to `holder`.
    if (auto colon = ref.rfind(':'); colon != std::string_view::npos) {
      key = ref.substr(0, colon);
      id = ref.substr(colon + 1);
    } else {
      key = holder;
      id = ref;
    }
    auto not_found = [&] {
      return fail(fmt::format("permission {} not found", key.empty() ? std::string(ref) : key + ":" + id));
    };
    auto m = manifests.find(key);
    if (m == manifests.end()) return not_found();
    const PluginPermissionManifest& manifest = m->second;
    // The lookup order decides which meaning an id gets: the default set, a named set, a written
    // permission, and last the permission implied by a command. A written "allow-x" therefore
    // replaces the implied one.
    if (id == "default") {
      if (!manifest.default_set) return not_found();
      return set(key, *manifest.default_set);
    }
    if (auto s = manifest.permission_sets.find(id); s != manifest.permission_sets.end())
      return set(key, s->second);
    if (auto p = manifest.permissions.find(id); p != manifest.permissions.end()) {
      const PluginPermission& perm = p->second;
      // Commands are stored with their plugin key and without repeats; scope entries are appended
      // as they come.
      for (const auto& c : perm.commands_allow) add_unique(out.allow, {key, c});
      for (const auto& c : perm.commands_deny) add_unique(out.deny, {key, c});
      if (perm.scope_allow)
        out.scope_allow.insert(out.scope_allow.end(), perm.scope_allow->begin(), perm.scope_allow->end());
      if (perm.scope_deny)
        out.scope_deny.insert(out.scope_deny.end(), perm.scope_deny->begin(), perm.scope_deny->end());
      return {};
    }
    // Implied ids are computed on the fly, not stored. If two commands give the same id, the first
    // in list order is taken. An implied permission allows that one command and adds no scope.
    for (const auto& c : manifest.commands) {
      if (implied_permission_id(c) == id) {
        add_unique(out.allow, {key, c});
        return {};
      }
    }
    return not_found();
  }
};

}  // namespace

// Underscores become hyphens: "set_loop" gives "allow-set-loop".
std::string implied_permission_id(std::string_view command) {
  std::string id = "allow-";
  for (char ch : command) id.push_back(ch == '_' ? '-' : ch);
  return id;
}

Result<ManifestTable, std::string> read_permission_manifests(std::span<const ConfigFile> files) {
  ManifestTable table;
  for (const auto& file : files) {
    // Other configuration files may be in the same span; they are passed over without being
    // parsed.
    if (!detail::starts_with_dir(file.path, "permissions")) continue;
    VORN_TRY(auto entry, read_manifest(file));
    if (table.contains(entry.first))
      return fail(fmt::format("{}: plugin \"{}\" has a manifest already", file.path, entry.first));
    table.emplace(std::move(entry.first), std::move(entry.second));
  }
  return table;
}

ManifestTable build_permission_manifests() {
  auto table = read_permission_manifests(embedded_config_files());
  // The embedded files are part of the program, so an error in them can't be handled at run time
  // and stops it.
  if (!table) panic("invalid compiled-in permission manifests: " + table.error());
  return std::move(*table);
}

Result<ResolvedPermission, std::string> resolve_permission(const ManifestTable& manifests,
                                                           std::string_view reference,
                                                           std::string_view holder_key) {
  // Each call starts with an empty result and no visited sets; on failure the partly filled result
  // is dropped.
  Resolver r{manifests, {}, {}};
  VORN_TRY_VOID(r.reference(reference, holder_key));
  return std::move(r.out);
}

}  // namespace vorn::capabilities
