/*
 * Turns capability files into the table that command checks look up, and supplies the pattern
 * matching those checks use. Reading validates each file's shape and keys the result by
 * identifier; resolving then expands the capabilities in force into entries per command and page
 * kind. Label and URL patterns are checked only while resolving, so a capability that is read but
 * not in force may still hold a malformed one. Both stages stop at the first error and return its
 * text instead of a partial result.
 */
#include "vorn/capabilities/command_table.hpp"

#include <fmt/format.h>
#include <fnmatch.h>

#include <utility>

#include "config_reader.hpp"

namespace vorn::capabilities {
namespace {

using detail::only_members;
using detail::string_list_member;
using detail::string_member;

// A plain text grant leaves the scope unset, which later means no scope id. In an object, one of
// the two lists may be missing and then counts as empty, but not both.
Result<CapabilityGrant, std::string> read_grant(const nlohmann::json& node, const std::string& where) {
  if (node.is_string()) return CapabilityGrant{node.get<std::string>(), std::nullopt};
  if (!node.is_object())
    return fail(fmt::format("{}: a grant is a reference text or an object", where));
  VORN_TRY_VOID(only_members(node, {"identifier", "allow", "deny"}, where));
  CapabilityGrant grant;
  VORN_TRY(grant.reference, string_member(node, "identifier", where, std::nullopt));
  VORN_TRY(auto allow, detail::scope_list_member(node, "allow", where));
  VORN_TRY(auto deny, detail::scope_list_member(node, "deny", where));
  if (!allow && !deny)
    return fail(fmt::format("{}: a grant object carries \"allow\" or \"deny\" scope objects", where));
  grant.scope = CommandScope{allow.value_or(std::vector<ScopeValue>{}),
                             deny.value_or(std::vector<ScopeValue>{})};
  return grant;
}

Result<Capability, std::string> read_capability(const ConfigFile& file) {
  VORN_TRY(auto doc, detail::parse_object_file(file));
  const std::string where(file.path);
  VORN_TRY_VOID(only_members(
      doc, {"identifier", "description", "local", "remote", "windows", "webviews", "permissions"},
      where));
  Capability cap;
  VORN_TRY(cap.identifier, string_member(doc, "identifier", where, std::nullopt));
  VORN_TRY(cap.description, string_member(doc, "description", where, std::string()));
  if (auto it = doc.find("local"); it != doc.end()) {
    if (!it->is_boolean()) return fail(fmt::format("{}: \"local\" must be a boolean", where));
    cap.local = it->get<bool>();
  }
  if (auto it = doc.find("remote"); it != doc.end()) {
    const std::string at = where + ".remote";
    if (!it->is_object()) return fail(fmt::format("{}: expected an object", at));
    VORN_TRY_VOID(only_members(*it, {"urls"}, at));
    VORN_TRY(cap.remote_urls, string_list_member(*it, "urls", at));
  }
  VORN_TRY(cap.windows, string_list_member(doc, "windows", where));
  VORN_TRY(cap.webviews, string_list_member(doc, "webviews", where));
  // With both lists empty no label could match, so the capability's grants would admit no caller.
  if (cap.windows.empty() && cap.webviews.empty())
    return fail(fmt::format("{}: a capability names at least one window or web view", where));
  auto perms = doc.find("permissions");
  if (perms == doc.end() || !perms->is_array())
    return fail(fmt::format("{}: \"permissions\" must be a list", where));
  for (std::size_t i = 0; i < perms->size(); ++i) {
    // The index counts from 0, so an error in the third grant is reported at
    // "capabilities/default.json.permissions[2]".
    VORN_TRY(auto grant, read_grant((*perms)[i], fmt::format("{}.permissions[{}]", where, i)));
    cap.grants.push_back(std::move(grant));
  }
  return cap;
}

// Covers all three pattern lists before any entry is made from them, so a malformed pattern stops
// the build of the table instead of becoming an entry that matches unexpectedly.
Result<void, std::string> check_patterns(const Capability& cap) {
  for (const auto* list : {&cap.windows, &cap.webviews, &cap.remote_urls}) {
    for (const auto& p : *list) {
      if (!is_valid_pattern(p))
        return fail(fmt::format("capability {}: invalid pattern \"{}\"", cap.identifier, p));
    }
  }
  return {};
}

}  // namespace

std::string command_key(std::string_view plugin_key, std::string_view command) {
  // Drops the five characters of "core:", so "core:window" with "title" gives
  // "plugin:window|title", the form in which callers name the command.
  if (plugin_key.starts_with("core:")) plugin_key.remove_prefix(5);
  return fmt::format("plugin:{}|{}", plugin_key, command);
}

// Scans once, checking only that escapes and brackets are complete: "main-[0-9]" passes, while
// "main-[0-9" and a pattern ending in a lone backslash fail. An empty pattern is valid.
bool is_valid_pattern(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (++i >= pattern.size()) return false;
    } else if (c == '[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;  // a leading ']' is literal
      while (j < pattern.size() && pattern[j] != ']') ++j;
      if (j >= pattern.size()) return false;
      // Continues from the closing bracket, so characters inside the set are not read as the start
      // of another set or an escape.
      i = j;
    }
  }
  return true;
}

bool pattern_matches(std::string_view pattern, std::string_view text) {
  // fnmatch needs terminated strings; labels and URLs are short.
  const std::string p(pattern);
  const std::string t(text);
  // With no flags set, "/" and a leading "." are ordinary characters that wildcards match, and
  // letter case counts.
  return fnmatch(p.c_str(), t.c_str(), 0) == 0;
}

Result<std::map<std::string, Capability>, std::string> read_capabilities(
    std::span<const ConfigFile> files) {
  std::map<std::string, Capability> out;
  for (const auto& file : files) {
    if (!detail::starts_with_dir(file.path, "capabilities")) continue;
    VORN_TRY(auto cap, read_capability(file));
    if (out.contains(cap.identifier))
      return fail(fmt::format("{}: capability \"{}\" is defined twice", file.path, cap.identifier));
    // The key is copied out beforehand because the same call moves the capability it comes from.
    std::string id = cap.identifier;
    out.emplace(std::move(id), std::move(cap));
  }
  return out;
}

Result<AllowedCommandTable, std::string> resolve_command_table(
    const ManifestTable& manifests, std::span<const Capability* const> in_force) {
  AllowedCommandTable table;
  // One counter serves all capabilities, so a scope id is unique across the whole table and not
  // just within its capability.
  std::uint64_t next_scope_id = 1;
  for (const Capability* cap : in_force) {
    VORN_TRY_VOID(check_patterns(*cap));
    // Each command gets one entry per context: a local capability with two remote URLs has three
    // contexts, so a grant of four commands adds twelve entries.
    std::vector<ExecutionContext> contexts;
    if (cap->local) contexts.push_back(ExecutionContext{true, {}});
    for (const auto& url : cap->remote_urls) contexts.push_back(ExecutionContext{false, url});
    if (contexts.empty())
      return fail(fmt::format("capability {}: admits neither local nor remote pages", cap->identifier));

    for (const auto& grant : cap->grants) {
      auto resolved = resolve_permission(manifests, grant.reference);
      if (!resolved)
        return fail(fmt::format("capability {}: {}", cap->identifier, resolved.error()));
      for (const auto& pc : resolved->allow) {
        std::optional<std::uint64_t> scope_id;
        if (grant.scope) {
          // The id belongs to the command, not the grant: a first scoped grant allowing three
          // commands takes ids 1 to 3, each with its own copy of the objects, and the next starts
          // at 4. All contexts of one command share its id.
          scope_id = next_scope_id++;
          table.scopes.emplace(*scope_id, *grant.scope);
        }
        auto& list = table.allowed[command_key(pc.plugin_key, pc.command)];
        for (const auto& ctx : contexts)
          list.push_back(AllowedCommandEntry{ctx, cap->windows, cap->webviews, scope_id});
      }
      for (const auto& pc : resolved->deny) {
        // Creating the key is what makes the command authority refuse the command, so a refusal in
        // one capability outweighs an allowance in another. Scope objects on the grant are not
        // recorded here.
        auto& list = table.denied[command_key(pc.plugin_key, pc.command)];
        for (const auto& ctx : contexts)
          list.push_back(AllowedCommandEntry{ctx, cap->windows, cap->webviews, std::nullopt});
      }
    }
  }
  return table;
}

}  // namespace vorn::capabilities
