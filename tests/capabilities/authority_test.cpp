// The command check: the shipped table's cases, then the lookup order on a
// table of its own (refusals first, exact and wildcard keys, page kinds).
#include <gtest/gtest.h>

#include "vorn/capabilities/authority.hpp"
#include "vorn/capabilities/tables.hpp"

namespace vorn::capabilities {
namespace {

// Checks which commands a call site may run and which scope objects come back with an admitted
// call. One test sends a list of commands and sites through an authority built from the shipped
// command table; others fill small tables by hand, so that single lookup rules show on their own.
// A check yields either allow and deny lists or an error text. The constant below is given to the
// authority beside its table: the shipped table has no key for that plugin, yet a remote page in
// another window is admitted.
constexpr std::string_view kChannelFetch = "plugin:shell|fetch_channel_data";

// Built on the first call and kept for the rest of the run, so the rows of the shipped table test
// share one authority.
const CommandAuthority& shipped() {
  static const CommandAuthority a(capability_tables().command_table, std::string(kChannelFetch));
  return a;
}

// The values are the window label, the web-view label, whether the page is local, and its URL. The
// second site differs from the first only in its labels and the third only in its page, so a
// refusal tells which of the two mattered.
const CallSite kMainLocal{"main", "main", true, "vorn://localhost/index.html"};
const CallSite kOtherWindow{"settings", "settings", true, "vorn://localhost/index.html"};
const CallSite kMainRemote{"main", "main", false, "https://example.org/"};
const CallSite kOtherRemote{"popup", "popup", false, "https://example.org/"};

struct Case {
  const char* command;
  const CallSite* site;
  bool admitted;
  std::vector<std::uint64_t> scope_ids;  // scopes whose objects travel with the call
};

TEST(Authority, ShippedTableCases) {
  const Case cases[] = {
      {"plugin:window|title", &kMainLocal, true, {}},
      {"plugin:window|title", &kOtherWindow, false, {}},
      {"plugin:window|title", &kMainRemote, false, {}},
      {"plugin:window|close", &kMainLocal, false, {}},
      {"plugin:process|exit", &kMainLocal, false, {}},
      {"plugin:process|restart", &kMainLocal, true, {}},
      {"list_plugins", &kMainLocal, true, {}},
      {"list_plugins", &kOtherWindow, true, {}},
      {"list_plugins", &kMainRemote, false, {}},
      {"no_such_command", &kMainLocal, true, {}},  // the dispatcher answers "not found"
      {"plugin:shell|fetch_channel_data", &kOtherRemote, true, {}},
      {"plugin:native-render|native_render_create", &kMainLocal, true, {}},
      {"plugin:Window|title", &kMainLocal, false, {}},
      {"plugin:window|Title", &kMainLocal, false, {}},
      {"plugin:dialog|open", &kMainLocal, true, {}},
      {"plugin:opener|open_url", &kMainLocal, true, {2}},
      {"plugin:opener|open_path", &kMainLocal, true, {1}},
      {"plugin:http|fetch", &kMainLocal, true, {3}},
      {"plugin:http|fetch_cancel_body", &kMainLocal, true, {7}},
      {"plugin:playback-queue|queue_dispatch", &kMainLocal, true, {}},
      {"plugin:playback-queue|queue_dispatch", &kMainRemote, false, {}},
      {"plugin:oauth|start", &kMainLocal, true, {}},
      {"plugin:oauth|cancel", &kMainLocal, true, {}},
      {"plugin:auth-session|start", &kMainLocal, true, {}},
      {"plugin:image|new", &kMainLocal, false, {}},
      {"plugin:global-shortcut|register", &kMainLocal, false, {}},
      {"plugin:playback-immersive|enter", &kMainLocal, false, {}},
      {"plugin:ios-navigation|anything", &kMainLocal, false, {}},
      {"plugin:window", &kMainLocal, false, {}},
      {"plugin:", &kMainLocal, false, {}},
  };
  const auto& scopes = capability_tables().command_table.scopes;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + std::string(c.site->window_label) +
                 (c.site->local ? " local" : " remote"));
    auto r = shipped().check(*c.site, c.command);
    // A mismatch has to end the test here, because the lines below read the error of a refusal or
    // the lists of an admission, and only one of them exists.
    ASSERT_EQ(r.has_value(), c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(r.error(), "Command " + std::string(c.command) + " not allowed by ACL");
      continue;
    }
    std::vector<ScopeValue> expected;
    // The expected list is put together from the scope ids in row order. For
    // "plugin:opener|open_url" the table holds one entry without a scope and one with scope 2; the
    // first adds nothing, so only scope 2's objects are expected.
    for (auto id : c.scope_ids) {
      const auto& s = scopes.at(id).allow;
      expected.insert(expected.end(), s.begin(), s.end());
    }
    EXPECT_EQ(r->allow, expected);
    EXPECT_TRUE(r->deny.empty());
  }
}

// Puts an entry together in field order: page kind with URL pattern, windows, web views, scope id.
// Left at the defaults, it has no web-view patterns, no scope and no URL pattern.
AllowedCommandEntry entry(bool local, std::vector<std::string> windows, std::vector<std::string> webviews = {},
                          std::optional<std::uint64_t> scope = {}, std::string url = {}) {
  return {{local, std::move(url)}, std::move(windows), std::move(webviews), scope};
}

TEST(Authority, LookupOrder) {
  AllowedCommandTable t;
  // A call from window "main" matches the first entry but not the second, so "one" has to come
  // back and "two" must not.
  t.allowed["plugin:a|x"] = {entry(true, {"main"}, {}, 1), entry(true, {"other"}, {}, 2)};
  t.allowed["plugin:a|*"] = {entry(true, {"m?in"}, {}, 3)};
  t.allowed["plugin:a|blocked"] = {entry(true, {"*"})};
  // The window pattern fits no site used here, so admission can only come through the web-view
  // pattern.
  t.allowed["plugin:b|y"] = {entry(true, {"nomatch"}, {"view-[0-9]"})};
  t.allowed["plugin:r|z"] = {entry(false, {"*"}, {}, {}, "https://good.example/*")};
  // The command is allowed by its exact key and refused below only by the wildcard key
  // "plugin:c|*", which shows that a broad refusal beats a precise allowance.
  t.allowed["plugin:c|blocked"] = {entry(true, {"*"})};
  t.denied["plugin:a|blocked"] = {entry(true, {"*"})};
  t.denied["plugin:c|*"] = {entry(true, {"*"})};
  t.scopes[1] = {{nlohmann::json{{"url", "one"}}}, {nlohmann::json{{"url", "no-one"}}}};
  t.scopes[2] = {{nlohmann::json{{"url", "two"}}}, {}};
  t.scopes[3] = {{nlohmann::json{{"url", "three"}}}, {}};
  // Plugin-wide scopes are keyed by the bare plugin name, without the "plugin:" prefix.
  t.plugin_scopes["a"] = {{nlohmann::json{{"url", "plugin-a"}}}, {}};
  t.checks_app_commands = true;
  // The table is moved into the authority, so every key and scope has to be set above this line.
  const CommandAuthority auth(std::move(t));

  auto urls = [](const std::vector<ScopeValue>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.at("url").get<std::string>());
    return out;
  };
  const CallSite main{"main", "", true, ""};

  // Exact key entries first, then the wildcard key's, then the plugin-wide scope.
  auto x = auth.check(main, "plugin:a|x");
  ASSERT_TRUE(x);
  EXPECT_EQ(urls(x->allow), (std::vector<std::string>{"one", "three", "plugin-a"}));
  EXPECT_EQ(urls(x->deny), (std::vector<std::string>{"no-one"}));
  // Only the wildcard key matches.
  auto other = auth.check(main, "plugin:a|unlisted");
  ASSERT_TRUE(other);
  // There is no exact key for "unlisted", so "one" drops out while the wildcard's scope and the
  // plugin-wide scope remain.
  EXPECT_EQ(urls(other->allow), (std::vector<std::string>{"three", "plugin-a"}));
  // A refusal wins over an allowance, by exact or wildcard key.
  EXPECT_EQ(auth.check(main, "plugin:a|blocked").error(), "Command plugin:a|blocked not allowed by ACL");
  EXPECT_FALSE(auth.check(main, "plugin:c|blocked"));
  // Web-view patterns admit when the window pattern does not.
  EXPECT_TRUE(auth.check({"main", "view-3", true, ""}, "plugin:b|y"));
  EXPECT_FALSE(auth.check({"main", "view-x", true, ""}, "plugin:b|y"));
  // Remote entries match remote pages by URL only.
  EXPECT_TRUE(auth.check({"w", "", false, "https://good.example/page"}, "plugin:r|z"));
  EXPECT_FALSE(auth.check({"w", "", false, "https://evil.example/page"}, "plugin:r|z"));
  // The URL fits the pattern, but the page is local and the entry is for remote pages, so the page
  // kind decides first.
  EXPECT_FALSE(auth.check({"w", "", true, "https://good.example/page"}, "plugin:r|z"));
  // With checks_app_commands, unprefixed commands are looked up too.
  EXPECT_EQ(auth.check(main, "list_plugins").error(), "Command list_plugins not allowed by ACL");
}

// The entry names scope 9, which the table does not hold. The call is refused instead of being
// admitted without its limits.
TEST(Authority, DanglingScopeIdRefuses) {
  AllowedCommandTable t;
  t.allowed["plugin:a|x"] = {entry(true, {"main"}, {}, 9)};
  const CommandAuthority auth(std::move(t));
  EXPECT_FALSE(auth.check({"main", "", true, ""}, "plugin:a|x"));
}

TEST(Authority, PatternsAndValidity) {
  EXPECT_TRUE(pattern_matches("main", "main"));
  EXPECT_FALSE(pattern_matches("main", "main2"));
  EXPECT_FALSE(pattern_matches("main", "Main"));
  // A star also matches across a slash, unlike in shell path matching.
  EXPECT_TRUE(pattern_matches("*", "a/b"));
  // An exclamation mark right after the bracket negates the set: "x" is not a digit and matches,
  // "1" is one and does not.
  EXPECT_TRUE(pattern_matches("w[!0-9]", "wx"));
  EXPECT_FALSE(pattern_matches("w[!0-9]", "w1"));
  // A closing bracket in first place is a member of the set, so this set holds "]" and "a" and is
  // closed by the last bracket.
  EXPECT_TRUE(is_valid_pattern("[]a]"));
  EXPECT_FALSE(is_valid_pattern("[abc"));
  // A trailing backslash has no character left to escape, which makes the pattern invalid.
  EXPECT_FALSE(is_valid_pattern("abc\\"));
}

}  // namespace
}  // namespace vorn::capabilities
