// The shipped manifests: sizes per plugin and the resolution of references.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "vorn/capabilities/manifest.hpp"
#include "vorn/capabilities/tables.hpp"

namespace vorn::capabilities {
namespace {

// Checks the permission manifests and how a reference such as "dialog:allow-open" turns into
// commands and scope objects. The shipped manifests are measured first, then single references,
// the core default and the members of each set are resolved against them. Resolution takes the
// table, a reference and optionally the key of the manifest that holds the reference, and gives
// allowed commands, refused commands and scopes, or an error. The last tests read small JSON texts
// instead, to show which ones are refused and that sets referring to each other still come to an
// end.
const ManifestTable& manifests() { return capability_tables().manifests; }

// One row per manifest. The totals at the end of the test are sums over these rows, so a changed
// row usually means a changed total.
struct Sizes {
  const char* key;
  std::size_t commands;
  int default_members;  // -1: no default set
  std::size_t permissions;
  std::size_t sets;
};

TEST(Manifests, SizesPerPlugin) {
  const Sizes expected[] = {
      {"auth", 5, 5, 0, 0},           {"auth-session", 1, 1, 0, 0},  {"core", 0, 9, 0, 0},
      {"core:app", 15, 8, 0, 0},      {"core:event", 4, 4, 0, 0},    {"core:image", 5, 5, 0, 0},
      {"core:menu", 22, 22, 0, 0},    {"core:path", 8, 8, 0, 0},     {"core:resources", 1, 1, 0, 0},
      {"core:tray", 12, 12, 0, 0},    {"core:webview", 18, 4, 0, 0}, {"core:window", 78, 28, 0, 0},
      {"deep-link", 4, 1, 0, 0},      {"dialog", 3, 3, 4, 0},        {"global-shortcut", 4, 0, 0, 0},
      {"http", 5, 5, 0, 0},           {"ios-navigation", 0, -1, 0, 0}, {"log", 1, 1, 0, 0},
      {"native-player", 25, 23, 0, 1}, {"native-render", 26, 26, 0, 0}, {"oauth", 2, -1, 0, 0},
      {"opener", 3, 3, 1, 0},         {"playback-immersive", 4, 4, 0, 0}, {"playback-queue", 3, 3, 0, 0},
      {"process", 2, 2, 0, 0},        {"store", 14, 14, 0, 0},       {"updater", 4, 4, 0, 0},
  };
  // With equal sizes and each expected key found below, the table cannot hold a manifest that is
  // not listed.
  ASSERT_EQ(manifests().size(), std::size(expected));
  std::size_t commands = 0, members = 0, permissions = 0, sets = 0, scope_entries = 0;
  for (const auto& e : expected) {
    SCOPED_TRACE(e.key);
    auto it = manifests().find(e.key);
    ASSERT_NE(it, manifests().end());
    const auto& m = it->second;
    EXPECT_EQ(m.commands.size(), e.commands);
    // The commands must be in ascending order; the reader refuses a manifest where they are not.
    EXPECT_TRUE(std::is_sorted(m.commands.begin(), m.commands.end()));
    // No default set and an empty one are different things. "oauth" has none, so "oauth:default"
    // is not found, while "global-shortcut" has an empty one, whose reference resolves to nothing.
    if (e.default_members < 0) {
      EXPECT_FALSE(m.default_set.has_value());
    } else {
      ASSERT_TRUE(m.default_set.has_value());
      EXPECT_EQ(m.default_set->identifier, "default");
      EXPECT_EQ(m.default_set->description, "");
      EXPECT_EQ(m.default_set->members.size(), static_cast<std::size_t>(e.default_members));
      members += m.default_set->members.size();
    }
    EXPECT_EQ(m.permissions.size(), e.permissions);
    EXPECT_EQ(m.permission_sets.size(), e.sets);
    commands += m.commands.size();
    permissions += m.permissions.size();
    sets += m.permission_sets.size();
    for (const auto& [id, p] : m.permissions) {
      EXPECT_FALSE(p.description.has_value()) << id;
      EXPECT_FALSE(p.scope_deny.has_value()) << id;
      // The scope list is optional, and permissions that only name commands may have none. The
      // total of four matches the URL patterns of "opener:allow-default-urls".
      if (p.scope_allow) scope_entries += p.scope_allow->size();
    }
  }
  EXPECT_EQ(commands, 269u);
  EXPECT_EQ(members, 196u);
  EXPECT_EQ(permissions, 5u);
  EXPECT_EQ(sets, 1u);
  EXPECT_EQ(scope_entries, 4u);
}

// Collects the commands of one manifest key. The set drops duplicates and sorts, so it suits
// counting and membership, not questions of order.
std::set<std::string> allowed_commands(const ResolvedPermission& r, std::string_view key) {
  std::set<std::string> out;
  for (const auto& c : r.allow) {
    if (c.plugin_key == key) out.insert(c.command);
  }
  return out;
}

// One row per reference: what it allows and refuses (as "key|command"), or
// that it is not found.
struct ResolveCase {
  const char* reference;
  // The manifest key that an unqualified reference is looked up in: "allow-cancel" resolves with
  // "oauth" here, while "allow-open" with an empty holder is not found.
  const char* holder;
  bool found;
  std::vector<std::string> allow;  // empty with count>=0: check count only
  std::size_t allow_count;
  std::vector<std::string> deny;
};

// Keeps order and duplicates, so comparing the result also checks the order in which the resolver
// adds commands.
std::vector<std::string> joined(const std::vector<PluginCommand>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.plugin_key + "|" + c.command);
  return out;
}

TEST(Manifests, ResolvesReferences) {
  // Several rows mark limits. Allowing ask or confirm gives the message command.
  // "process:allow-exit" exists without being written out as a permission, but its deny
  // counterpart does not. Core manifests need their full key, so "window:default" is not found,
  // and upper and lower case differ.
  const ResolveCase cases[] = {
      {"ios-navigation:default", "", false, {}, 0, {}},
      {"ios-navigation:allow-anything", "", false, {}, 0, {}},
      {"oauth:default", "", false, {}, 0, {}},
      {"oauth:allow-start", "", true, {"oauth|start"}, 1, {}},
      {"allow-cancel", "oauth", true, {"oauth|cancel"}, 1, {}},
      {"global-shortcut:default", "", true, {}, 0, {}},
      {"dialog:allow-ask", "", true, {"dialog|message"}, 1, {}},
      {"dialog:allow-confirm", "", true, {"dialog|message"}, 1, {}},
      {"dialog:allow-message", "", true, {"dialog|message"}, 1, {}},
      {"dialog:deny-ask", "", true, {}, 0, {"dialog|message"}},
      {"dialog:deny-confirm", "", true, {}, 0, {"dialog|message"}},
      {"dialog:allow-open", "", true, {"dialog|open"}, 1, {}},
      {"opener:default", "", true, {"opener|open_url", "opener|reveal_item_in_dir"}, 2, {}},
      {"core:window:default", "", true, {}, 28, {}},
      {"window:default", "", false, {}, 0, {}},
      {"native-player:diagnostics", "",
       true, {"native-player|native_player_debug_compositor", "native-player|native_player_set_diagnostics"}, 2, {}},
      {"native-player:default", "", true, {}, 23, {}},
      {"core:window:allow-set-fullscreen", "", true, {"core:window|set_fullscreen"}, 1, {}},
      {"process:allow-exit", "", true, {"process|exit"}, 1, {}},
      {"process:deny-exit", "", false, {}, 0, {}},
      {"Dialog:allow-open", "", false, {}, 0, {}},
      {"allow-open", "", false, {}, 0, {}},  // unqualified without a holder
      {"playback-queue:allow-queue-dispatch", "", true, {"playback-queue|queue_dispatch"}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto r = resolve_permission(manifests(), c.reference, c.holder);
    // The error may be read only on failure, hence the choice inside the message.
    ASSERT_EQ(r.has_value(), c.found) << (r ? "" : r.error());
    if (!c.found) {
      EXPECT_NE(r.error().find("not found"), std::string::npos);
      continue;
    }
    EXPECT_EQ(r->allow.size(), c.allow_count);
    // Large sets such as the 28 commands of "core:window:default" leave the list empty and are
    // checked by count alone.
    if (!c.allow.empty()) {
      EXPECT_EQ(joined(r->allow), c.allow);
    }
    EXPECT_EQ(joined(r->deny), c.deny);
  }
}

TEST(Manifests, OpenerDefaultUrlsCarryOnlyScope) {
  auto r = resolve_permission(manifests(), "opener:allow-default-urls");
  ASSERT_TRUE(r) << r.error();
  // The permission names no command. It only contributes URL patterns, so on its own it would not
  // admit a call.
  EXPECT_TRUE(r->allow.empty());
  EXPECT_TRUE(r->deny.empty());
  std::vector<std::string> urls;
  for (const auto& s : r->scope_allow) urls.push_back(s.at("url").get<std::string>());
  EXPECT_EQ(urls, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(r->scope_deny.empty());

  auto def = resolve_permission(manifests(), "opener:default");
  ASSERT_TRUE(def);
  // The default covers two of the three opener commands; opening a path takes a reference of its
  // own.
  EXPECT_EQ(allowed_commands(*def, "opener").count("open_path"), 0u);
}

// The "core" manifest has no commands of its own. Its nine default members lead to the defaults of
// other manifests, so this resolves sets through sets.
TEST(Manifests, CoreDefaultExpandsOverNineManifests) {
  auto r = resolve_permission(manifests(), "core:default");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->allow.size(), 92u);
  const std::pair<const char*, std::size_t> per_key[] = {
      {"core:window", 28}, {"core:menu", 22}, {"core:tray", 12}, {"core:app", 8},     {"core:path", 8},
      {"core:image", 5},   {"core:event", 4}, {"core:webview", 4}, {"core:resources", 1}};
  // The nine counts add up to 92, the size checked above. As the helper counts distinct commands,
  // this also shows that the list has no duplicates and nothing from another key.
  for (const auto& [key, n] : per_key) EXPECT_EQ(allowed_commands(*r, key).size(), n) << key;
}

TEST(Manifests, EveryDefaultAndNamedSetMemberResolves) {
  for (const auto& [key, m] : manifests()) {
    // Holds pointers into the manifest table, so that the optional default set and the named sets
    // go through the same loop without being copied.
    std::vector<const PermissionSet*> sets;
    if (m.default_set) sets.push_back(&*m.default_set);
    for (const auto& [id, s] : m.permission_sets) sets.push_back(&s);
    for (const auto* s : sets) {
      for (const auto& member : s->members) {
        // The manifest's own key is passed as holder, because members may be written without a
        // plugin prefix.
        auto r = resolve_permission(manifests(), member, key);
        EXPECT_TRUE(r) << key << " " << s->identifier << " " << member << ": " << (r ? "" : r.error());
      }
    }
  }
}

TEST(Manifests, ImpliedPermissionIdentifiers) {
  // Underscores become hyphens and "allow-" goes in front, which is how a command gets a
  // permission without one being written in the manifest.
  EXPECT_EQ(implied_permission_id("get_all_windows"), "allow-get-all-windows");
  EXPECT_EQ(implied_permission_id("close"), "allow-close");
}

TEST(Manifests, ReadingRefusesBadFiles) {
  const std::pair<const char*, const char*> bad[] = {
      {R"({"plugin": "x", "commands": ["b", "a"]})", "ascending"},
      {R"({"plugin": "x", "commands": ["a"], "extra": 1})", "unknown member \"extra\""},
      {R"({"plugin": "x", "commands": ["a"], "permissions": {"p": {"commands": {"allow": ["zz"]}}}})",
       "unknown command \"zz\""},
      {R"({"plugin": "x", "commands": [1]})", "only strings"},
      {R"({"commands": []})", "missing member \"plugin\""},
      {R"([1, 2])", "expected a JSON object"},
      {R"({"plugin": "x",)", "parse"},
  };
  // Broken JSON has to come back as an error result like the other cases. The message must also
  // name the file, or a fault could not be traced among many manifests.
  for (const auto& [text, message] : bad) {
    const ConfigFile file{"permissions/x.json", text};
    auto r = read_permission_manifests(std::span(&file, 1));
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(message), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("permissions/x.json"), std::string::npos) << r.error();
  }
}

TEST(Manifests, SetCyclesResolveOnce) {
  // The default set leads to "one", "one" to "two", and "two" back to both "one" and the default,
  // so following members without remembering visited sets would not end.
  const ConfigFile file{"permissions/x.json", R"({
    "plugin": "x", "commands": ["a", "b"],
    "default": {"permissions": ["one", "allow-a"]},
    "sets": {"one": {"permissions": ["two", "allow-b"]}, "two": {"permissions": ["one", "default"]}}
  })"};
  auto table = read_permission_manifests(std::span(&file, 1));
  ASSERT_TRUE(table) << table.error();
  auto r = resolve_permission(*table, "x:default");
  ASSERT_TRUE(r) << r.error();
  // Members are followed depth first: "two" adds nothing new, then "one" adds b, and only then
  // does the default set add a. Hence b comes before a, and each appears once.
  EXPECT_EQ(joined(r->allow), (std::vector<std::string>{"x|b", "x|a"}));
}

}  // namespace
}  // namespace vorn::capabilities
