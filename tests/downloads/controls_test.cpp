// The download commands: the queries, and the controls' command, arguments
// and failures against in-process plugins.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "downloads/commands.hpp"
#include "downloads/download_registry.hpp"
#include "downloads/support.hpp"

namespace vorn::testing::control_tests {
namespace {

using Json = nlohmann::ordered_json;

// Registers sessions in a DownloadRegistry and runs the download controls and queries on them. A
// control finds the session by id, takes the plugin id from it and sends a command to that plugin;
// the plugin's handlers log what they receive in a shared Calls, which the test empties after a
// case. This helper builds the session text, using the id as the name too, so that tests vary just
// the id and the plugin.
std::string session(const std::string& id, const std::string& plugin) {
  return Json{{"id", id},          {"pluginId", plugin}, {"name", id},       {"status", "downloading"},
              {"progressPercent", 1}, {"downloadedBytes", 1}, {"downloadSpeed", 0}, {"uploadSpeed", 0},
              {"createdAt", 1}}
      .dump();
}

// Shared by the handlers and the test body, so seen is read and changed under the mutex.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> seen;  // "<command> <args>"
};

// Makes a handler that logs its name and arguments and then gives a fixed reply. It captures by
// value, so it keeps the log alive by itself.
plugin_api::PluginCommand recording(const std::shared_ptr<Calls>& calls, std::string name, std::string reply) {
  return plugin_api::PluginCommand::sync(name, [calls, name, reply](const std::string& args) {
    std::lock_guard l(calls->mutex);
    calls->seen.push_back(name + " " + args);
    return plugin_api::PluginResult<std::string>(reply);
  });
}

TEST(DownloadControls, CommandArgumentsAndFailures) {
  RuntimeForTest rt;
  DbFixture f;
  auto registry = downloads::DownloadRegistry::open(f.db).value();
  auto calls = std::make_shared<Calls>();
  const std::string data = R"({"accepted":true})";
  auto plugins = registry_with_plugin(
      "quillrun", {recording(calls, "pause", data), recording(calls, "start", data), recording(calls, "delete", data),
                   recording(calls, "forget", data), recording(calls, "evil:pause", data),
                   recording(calls, "broken", "not json"),
                   plugin_api::PluginCommand::sync("fails", [](const std::string&) {
                     // This handler does not log, so its row expects an empty call although the
                     // plugin did run.
                     return plugin_api::PluginResult<std::string>(std::unexpected(plugin_api::PluginError::plugin("disk full")));
                   })});
  ASSERT_NE(plugins, nullptr);
  registry->register_session(session("s1", "quillrun"));
  registry->register_session(session("gone", "unloaded"));
  // Joined with ":", this plugin id and "pause" spell the same route as plugin "quillrun" with its
  // command "evil:pause". The control must keep the two parts apart and find nothing.
  registry->register_session(session("joined", "quillrun:evil"));

  using Control = std::function<rt::Awaitable<downloads::DownloadReply>()>;
  struct Case {
    const char* what;
    Control run;
    std::string result;  // "null" or the error text
    std::string call;    // what the plugin saw, or ""
  };
  // The inner lambda copies what it uses, because id is gone by the time the table's entry runs.
  auto pause = [&](std::string id) { return [=] { return downloads::pause_download(registry, plugins, id); }; };
  auto resume = [&](std::string id) { return [=] { return downloads::resume_download(registry, plugins, id); }; };
  // nullopt and false both send forget; true alone sends delete.
  auto cancel = [&](std::string id, std::optional<bool> remove) {
    return [=] { return downloads::cancel_download(registry, plugins, id, remove); };
  };
  // Reaches commands that no control sends, such as "broken". The "Failed to pause download"
  // prefix in those rows is added here, not by the code under test.
  auto raw = [&](std::string command) {
    // A coroutine lambda reads its captures from the closure object, not from its own frame. The
    // closure lives in the table, which outlasts block_on; a temporary one would leave them
    // dangling.
    return [=]() -> rt::Awaitable<downloads::DownloadReply> {
      auto sent = downloads::send_download_control(plugins, "quillrun", command, Json{{"id", "s1"}});
      auto r = co_await std::move(sent);
      if (!r) co_return fail("Failed to pause download: " + r.error());
      co_return Json(nullptr);
    };
  };
  const Case cases[] = {
      {"pause", pause("s1"), "null", R"(pause {"id":"s1"})"},
      {"resume sends start", resume("s1"), "null", R"(start {"id":"s1"})"},
      {"cancel, files kept", cancel("s1", std::nullopt), "null", R"(forget {"id":"s1"})"},
      {"cancel, false", cancel("s1", false), "null", R"(forget {"id":"s1"})"},
      {"cancel, files removed", cancel("s1", true), "null", R"(delete {"id":"s1"})"},
      {"unknown id", pause("nope"), "Download not found: nope", ""},
      {"unknown id, cancel", cancel("nope", true), "Download not found: nope", ""},
      {"unloaded plugin", resume("gone"), "Failed to resume download: Command not found: start (plugin: unloaded)", ""},
      {"plugin id joining another route", pause("joined"),
       "Failed to pause download: Command not found: pause (plugin: quillrun:evil)", ""},
      {"invalid reply", raw("broken"), "Failed to pause download: Plugin returned invalid JSON: ", "broken {\"id\":\"s1\"}"},
      {"plugin's own error", raw("fails"), "Failed to pause download: Plugin error: disk full", ""},
  };
  for (const auto& c : cases) {
    auto reply = rt.runtime->block_on(c.run());
    const std::string got = reply ? reply->dump() : reply.error();
    // The JSON parser's own message follows the prefix, so its wording is left open.
    if (std::string_view(c.what) == "invalid reply") {
      EXPECT_EQ(got.rfind(c.result, 0), 0u) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.result) << c.what;
    }
    std::vector<std::string> seen;
    {
      std::lock_guard l(calls->mutex);
      // Takes the log and leaves it empty, so calls from one case cannot show up in the next.
      seen = std::exchange(calls->seen, {});
    }
    // Comparing the whole list also catches a command sent twice, or one sent for an unknown id.
    EXPECT_EQ(seen, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}) << c.what;
  }
  // Every route token went back.
  auto guard = plugins->try_lock();
  // Fails if a control still held the registry's lock after finishing.
  ASSERT_TRUE(guard.has_value());
  // The count must return to zero after failures as well, including the plugin error and the
  // invalid reply.
  EXPECT_EQ((*guard)->in_flight_counter("quillrun")->load(), 0u);
}

TEST(DownloadQueries, ListsAndLookups) {
  DbFixture f;
  auto registry = downloads::DownloadRegistry::open(f.db).value();
  registry->register_session(session("a", "quillrun"));
  registry->register_session(session("b", "other"));
  // An unknown id is a successful null for a query, whereas the controls answer it with an error.
  EXPECT_EQ(downloads::get_download(registry, "zzz")->dump(), "null");
  EXPECT_EQ((*downloads::get_download(registry, "a"))["pluginId"], "quillrun");
  EXPECT_EQ(downloads::list_downloads(registry)->size(), 2u);
  EXPECT_EQ(downloads::list_downloads_by_plugin(registry, "other")->size(), 1u);
  // The plugin filter is case-sensitive, and no match gives an empty list.
  EXPECT_EQ(downloads::list_downloads_by_plugin(registry, "Other")->size(), 0u);
}

}  // namespace
}  // namespace vorn::testing::control_tests
