// The allowed command table built from the shipped configuration.
#include <gtest/gtest.h>

#include <map>

#include "vorn/capabilities/tables.hpp"

namespace vorn::capabilities {
namespace {

// Pins down the allowed command table, first as built from the shipped configuration and then as
// built from small JSON texts. The shipped half checks totals, keys per plugin, the entries of
// each key and the contents of the scopes, so a changed permission shows up in several tests at
// once and their numbers have to be changed together. The other half passes a capability and a
// manifest to the builder and checks the derived entries or the error text. An entry refers to its
// scope by id, and the scope objects sit in a separate map.
const AllowedCommandTable& table() { return capability_tables().command_table; }

// For "plugin:window|title" the bar is at 13, so 6 characters from position 7 give "window". The
// key must begin with the prefix; one shorter than 7 characters would make substr throw.
std::string plugin_of(const std::string& key) {
  return key.substr(7, key.find('|') - 7);  // after "plugin:"
}

TEST(CommandTable, Totals) {
  std::size_t entries = 0;
  for (const auto& [key, list] : table().allowed) {
    EXPECT_FALSE(list.empty()) << key;
    entries += list.size();
  }
  // The five entries beyond one per key come from the five keys that have two entries: dialog
  // open, event emit, event listen, opener open_url and window is_fullscreen.
  EXPECT_EQ(table().allowed.size(), 182u);
  EXPECT_EQ(entries, 187u);
  EXPECT_TRUE(table().denied.empty());
  EXPECT_TRUE(table().plugin_scopes.empty());
  EXPECT_FALSE(table().checks_app_commands);
  // Seven distinct integer ids with 1 as the lowest and 7 as the highest leave no gap, so these
  // three checks together prove the ids run from 1 to 7.
  ASSERT_EQ(table().scopes.size(), 7u);
  EXPECT_EQ(table().scopes.begin()->first, 1u);
  EXPECT_EQ(table().scopes.rbegin()->first, 7u);
}

TEST(CommandTable, KeysPerPlugin) {
  const std::map<std::string, std::size_t> expected{
      {"app", 8},       {"auth-session", 1}, {"auth", 5},           {"deep-link", 1},      {"dialog", 3},
      {"event", 4},     {"http", 5},         {"log", 1},            {"menu", 22},          {"native-player", 25},
      {"native-render", 26}, {"oauth", 2},   {"opener", 3},         {"path", 8},           {"playback-queue", 3},
      {"process", 1},   {"resources", 1},    {"store", 14},         {"tray", 12},          {"updater", 4},
      {"webview", 4},   {"window", 29}};
  std::map<std::string, std::size_t> counted;
  for (const auto& [key, list] : table().allowed) {
    // The prefix has to be certain before plugin_of cuts it off by length.
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    ++counted[plugin_of(key)];
  }
  // Comparing whole maps also catches a plugin that is not expected at all. The counts add up to
  // the 182 keys of the totals test.
  EXPECT_EQ(counted, expected);
  // Byte order of the whole key.
  EXPECT_LT(std::string("plugin:auth-session|start"), std::string("plugin:auth|cancel_embedded"));
  // A search with rfind from position 0 can match only at the start, so this is a prefix test on
  // the lowest key.
  EXPECT_EQ(table().allowed.begin()->first.rfind("plugin:app|", 0), 0u);
}

TEST(CommandTable, EntriesOfEveryKey) {
  using Ids = std::vector<std::optional<std::uint64_t>>;
  // Holds just the keys that differ from the usual single entry without a scope. The order inside
  // a list counts: for open_url the entry without a scope comes before the one with scope 2.
  const std::map<std::string, Ids> special{
      {"plugin:dialog|open", {std::nullopt, std::nullopt}},
      {"plugin:event|emit", {std::nullopt, std::nullopt}},
      {"plugin:event|listen", {std::nullopt, std::nullopt}},
      {"plugin:http|fetch", {3}},
      {"plugin:http|fetch_cancel", {4}},
      {"plugin:http|fetch_cancel_body", {7}},
      {"plugin:http|fetch_read_body", {6}},
      {"plugin:http|fetch_send", {5}},
      {"plugin:opener|open_path", {1}},
      {"plugin:opener|open_url", {std::nullopt, 2}},
      {"plugin:window|is_fullscreen", {std::nullopt, std::nullopt}},
  };
  for (const auto& [key, list] : table().allowed) {
    SCOPED_TRACE(key);
    Ids ids;
    for (const auto& e : list) {
      EXPECT_TRUE(e.context.local);
      EXPECT_EQ(e.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(e.webviews.empty());
      ids.push_back(e.scope_id);
    }
    auto it = special.find(key);
    // A key that is not listed as special must have exactly one entry, and that entry must have no
    // scope.
    EXPECT_EQ(ids, it == special.end() ? Ids{std::nullopt} : it->second);
  }
  // The loop above visits only keys that are in the table, so a special key that had vanished
  // would go unnoticed without this check in the other direction.
  for (const auto& [key, ids] : special) EXPECT_TRUE(table().allowed.contains(key)) << key;
}

TEST(CommandTable, PresentAndAbsentKeys) {
  for (const char* key : {"plugin:app|shell_version", "plugin:window|set_fullscreen", "plugin:window|title",
                          "plugin:oauth|start", "plugin:oauth|cancel", "plugin:auth-session|start",
                          "plugin:native-player|native_player_debug_compositor",
                          "plugin:native-player|native_player_set_diagnostics",
                          "plugin:process|restart", "plugin:playback-queue|queue_dispatch"})
    EXPECT_TRUE(table().allowed.contains(key)) << key;
  for (const char* key : {"plugin:window|close", "plugin:process|exit", "plugin:image|new",
                          "plugin:global-shortcut|register", "plugin:playback-immersive|enter",
                          "plugin:webview|print", "plugin:deep-link|register", "plugin:Window|title"})
    EXPECT_FALSE(table().allowed.contains(key)) << key;
  // Looks at whole plugins, so it also catches a command of these four that the fixed list above
  // does not name.
  for (const auto& [key, list] : table().allowed) {
    for (const char* plugin : {"image", "global-shortcut", "playback-immersive", "ios-navigation"})
      EXPECT_NE(plugin_of(key), plugin) << key;
  }
}

TEST(CommandTable, Scopes) {
  // The plain auto return type makes this a copy of the scope. Binding a reference to a member of
  // that temporary, as done for the URLs below, keeps the whole copy alive as long as the
  // reference.
  auto scope = [](std::uint64_t id) { return table().scopes.at(id); };
  const nlohmann::json open_path = nlohmann::json::array(
      {{{"app", "vlc"}, {"path", "$DOWNLOAD/**"}}, {{"app", "vlc"}, {"path", "$HOME/**"}}});
  EXPECT_EQ(nlohmann::json(scope(1).allow), open_path);

  const auto& urls = scope(2).allow;
  ASSERT_EQ(urls.size(), 4u);
  EXPECT_EQ(urls[0], (nlohmann::json{{"url", "https://*"}}));
  EXPECT_EQ(urls[1], (nlohmann::json{{"url", "http://*"}}));
  EXPECT_TRUE(urls[2].at("url").get<std::string>().ends_with("://*"));
  EXPECT_EQ(urls[3], (nlohmann::json{{"url", "vorn.standalone://*"}}));

  for (std::uint64_t id = 3; id <= 7; ++id) {
    SCOPED_TRACE(id);
    // The five http commands have a scope id each, but the contents must be equal. Two commands
    // with the same scope objects therefore do not share an id.
    EXPECT_EQ(scope(id), scope(3));
    ASSERT_EQ(scope(id).allow.size(), 2u);
    for (const auto& s : scope(id).allow) {
      const auto url = s.at("url").get<std::string>();
      EXPECT_TRUE(url.starts_with("https://")) << url;
      EXPECT_TRUE(url.ends_with("/*")) << url;
    }
  }
  for (const auto& [id, s] : table().scopes) EXPECT_TRUE(s.deny.empty()) << id;
}

TEST(CommandTable, CommandKeys) {
  // The "core:" part of a manifest key is dropped in the command key, while other plugin names go
  // in unchanged.
  EXPECT_EQ(command_key("core:window", "title"), "plugin:window|title");
  EXPECT_EQ(command_key("playback-queue", "queue_dispatch"), "plugin:playback-queue|queue_dispatch");
}

// Derivation rules on a small configuration of its own.
TEST(CommandTable, DerivationRules) {
  // The capability reaches command b twice, through the default set and through a reference with
  // its own scope objects, and both allows and denies command a. The "noise" permission is defined
  // but not referenced.
  const ConfigFile files[] = {
      {"capabilities/c.json", R"({
        "identifier": "c", "windows": ["w*"], "webviews": ["v"], "local": true,
        "remote": {"urls": ["https://x/*"]},
        "permissions": ["p:default", {"identifier": "p:allow-b", "allow": [{"url": "a"}], "deny": [{"url": "d"}]},
                        "p:deny-a"]
      })"},
      {"permissions/p.json", R"({
        "plugin": "p", "commands": ["a", "b"],
        "default": {"permissions": ["allow-a", "allow-b"]},
        "permissions": {"deny-a": {"commands": {"deny": ["a"]}}, "noise": {"scope": {"allow": [{"url": "n"}]}}}
      })"},
  };
  auto tables = build_capability_tables_from(files, {"c"});
  ASSERT_TRUE(tables) << tables.error();
  const auto& t = tables->command_table;
  // The denied command a still counts here: building keeps allowances and refusals side by side
  // and leaves it to the lookup to let the refusal win.
  ASSERT_EQ(t.allowed.size(), 2u);
  // Each allowed command gets one entry per page kind.
  const auto& a = t.allowed.at("plugin:p|a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(a[0].context.local);
  EXPECT_FALSE(a[1].context.local);
  EXPECT_EQ(a[1].context.url_pattern, "https://x/*");
  EXPECT_EQ(a[0].windows, std::vector<std::string>{"w*"});
  EXPECT_EQ(a[0].webviews, std::vector<std::string>{"v"});
  const auto& b = t.allowed.at("plugin:p|b");
  // Two references times two page kinds make four entries. The default set comes first and has no
  // scope; the entries at 2 and 3 come from the reference with objects and share scope 1.
  ASSERT_EQ(b.size(), 4u);
  EXPECT_FALSE(b[0].scope_id.has_value());
  EXPECT_EQ(b[2].scope_id, std::optional<std::uint64_t>(1));
  EXPECT_EQ(b[3].scope_id, std::optional<std::uint64_t>(1));
  ASSERT_EQ(t.scopes.size(), 1u);
  EXPECT_EQ(t.scopes.at(1).allow, (std::vector<ScopeValue>{nlohmann::json{{"url", "a"}}}));
  EXPECT_EQ(t.scopes.at(1).deny, (std::vector<ScopeValue>{nlohmann::json{{"url", "d"}}}));
  ASSERT_EQ(t.denied.size(), 1u);
  EXPECT_EQ(t.denied.at("plugin:p|a").size(), 2u);
  // The "noise" permission would bring a scope without a command, but as the capability does not
  // reference it, nothing of it arrives here.
  EXPECT_TRUE(t.plugin_scopes.empty());
}

TEST(CommandTable, BuildingRefusesBadCapabilities) {
  // The manifest is valid, so each failure below must come from the capability text paired with
  // it.
  const ConfigFile manifest{"permissions/p.json", R"({"plugin": "p", "commands": ["a"]})"};
  // Each pair is a capability text and a fragment of the error it must cause. In the last one the
  // text itself is acceptable, but it defines "d" while "c" is asked for.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"identifier": "c", "windows": ["main"], "permissions": ["p:allow-zz"]})", "permission p:allow-zz not found"},
      {R"({"identifier": "c", "windows": ["main"], "permissions": ["q:default"]})", "permission q:default not found"},
      {R"({"identifier": "c", "windows": [], "permissions": []})", "at least one window"},
      {R"({"identifier": "c", "windows": ["[main"], "permissions": []})", "invalid pattern"},
      {R"({"identifier": "c", "windows": ["main"], "permissions": [{"identifier": "p:allow-a"}]})", "scope objects"},
      {R"({"identifier": "c", "windows": ["main"], "permissions": [{"identifier": "p:allow-a", "allow": [{"url": 1}]}]})",
       "objects of strings"},
      {R"({"identifier": "c", "window": ["main"], "permissions": []})", "unknown member \"window\""},
      {R"({"identifier": "c", "windows": ["main"], "local": false, "permissions": []})", "neither local nor remote"},
      {R"({"identifier": "d", "windows": ["main"], "permissions": []})", "capability c not found"},
  };
  for (const auto& [text, message] : bad) {
    const ConfigFile files[] = {{"capabilities/c.json", text}, manifest};
    auto r = build_capability_tables_from(files, {"c"});
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(message), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace vorn::capabilities
