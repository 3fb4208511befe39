// Loading into the registry, running commands by route, unloading with the
// drain (order of shutdown, destroy and close), parking after the drain
// limit, reloading a new build at the same path, plugin-to-plugin calls and
// concurrent dispatches during an unload.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <vorn/runtime/limits.hpp>

#include "downloads/queue/adapters/quillrun.hpp"
#include "downloads/commands.hpp"
#include "downloads/download_registry.hpp"
#include "plugin_host/context.hpp"
#include "plugin_host/dispatcher.hpp"
#include "plugin_host/lifecycle/dispatch.hpp"
#include "plugin_host/lifecycle/load.hpp"
#include "plugin_host/lifecycle/unload.hpp"
#include "tests/plugins/support.hpp"

namespace vorn::plugins::lifecycle {
namespace {

namespace fs = std::filesystem;
using plugin_api::JsonValue;
using registry::PluginRegistry;
using registry::SharedPluginRegistry;

using test::load_locked;
using test::unload;
using test::wait_for;

// A copy of a variant under its own directory (so its mapping is its own).
fs::path copy_variant(const fs::path& base, const std::string& dir, const std::string& as) {
  // copy_file does not create missing folders, so the directory comes first. Overwriting is
  // allowed because a test may call this twice with the same `as` to put another build at the same
  // path.
  fs::create_directories(base / as);
  fs::copy_file(test::variant(dir), base / as / "plugin.so", fs::copy_options::overwrite_existing);
  return base / as / "plugin.so";
}


// The members are built in the order they are declared: the application needs the temporary
// folder, and the root context needs both. Keep that order when adding members. Teardown runs in
// reverse, so the runtime scope goes last.
class LifecycleTest : public ::testing::Test {
 protected:
  test::RuntimeScope rt;
  test::TempDir base;
  test::PluginLog log;
  std::shared_ptr<shell::HeadlessApp> app = test::headless_app(base.path());
  std::shared_ptr<SharedPluginRegistry> reg = PluginRegistry::create(registry::SessionStrikes::create());
  PluginContext root = test::root_context(base.path(), app);

  // Blocks the calling thread until the reply is there, so a test that needs a command running in
  // the background calls it from a thread of its own. Arguments default to an empty object, but
  // any JSON value can be passed.
  CommandResult call(const std::string& id, const std::string& command, JsonValue args = JsonValue::object()) {
    return rt.run(dispatch_plugin_command(reg, id, command, std::move(args)));
  }

  // A download registry on a fresh "downloads.db", registered with the
  // application under the plugin interface's type.
  std::shared_ptr<downloads::DownloadRegistry> with_download_registry() {
    auto db = downloads::open_downloads_db(base.path() / "downloads.db").value();
    auto sessions = downloads::DownloadRegistry::open(db).value();
    // The explicit type argument files the concrete registry under the interface type. The
    // returned pointer shares the same object, so a test can read back what a plugin has written.
    // Call this before plugin_context_from_app, since `root` was already built without a registry.
    app->manage<plugin_api::DownloadSessionHost>(sessions);
    return sessions;
  }
};

TEST_F(LifecycleTest, CommandsByRoute) {
  auto id = rt.run(load_locked(reg, test::variant("good"), root));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "good");

  EXPECT_EQ(call("good", "echo", {{"a", 1}})->dump(), R"({"echo":{"a":1}})");
  EXPECT_EQ(call("good", "async_echo", {{"b", 2}})->dump(), R"({"async":{"b":2}})");
  EXPECT_EQ(call("good", "inline_echo", {{"c", 3}})->dump(), R"({"inline":{"c":3}})");
  // A JSON null is a successful reply, not an error.
  EXPECT_TRUE(call("good", "null")->is_null());
  // An unknown command and a plugin that is not loaded give the same wording; only the names in it
  // differ.
  EXPECT_EQ(call("good", "nope").error().text(), "Command not found: nope (plugin: good)");
  EXPECT_EQ(call("other", "echo").error().text(), "Command not found: echo (plugin: other)");
  EXPECT_TRUE(call("good", "bad_json").error().text().starts_with("Plugin returned invalid JSON: "));
  // An empty reply takes the same path as malformed JSON and is not read as null.
  EXPECT_TRUE(call("good", "empty_reply").error().text().starts_with("Plugin returned invalid JSON: "));
  EXPECT_EQ(call("good", "fail").error().display(), "Plugin error: handler refused");
  EXPECT_EQ(call("good", "boom").error().text(), "Plugin 'good' panicked: handler exploded");
  // Nothing is left in flight after any of them.
  auto guard = reg->try_lock();
  // Getting the lock at once shows that no finished call still holds the registry. The counter
  // must be back at 0 after the failed, unparsable and panicking calls too, because an unload
  // drains on it and a leaked count would end in a parked library.
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->in_flight_counter("good")->load(), 0u);
}

// A plugin reports downloads through its context's download registry: the
// one the application registered under the plugin interface's type.
TEST_F(LifecycleTest, PluginReportsThroughItsContextsDownloadRegistry) {
  auto downloads_registry = with_download_registry();
  auto from_app = plugin_context_from_app(app);
  ASSERT_TRUE(from_app) << from_app.error();
  ASSERT_TRUE(rt.run(load_locked(reg, test::variant("good"), *from_app)));
  const JsonValue info = {{"id", "s1"},           {"pluginId", "good"},  {"name", "Film"},  {"status", "downloading"},
                          {"progressPercent", 5}, {"downloadedBytes", 9}, {"downloadSpeed", 1}, {"uploadSpeed", 0},
                          {"createdAt", 1}};
  auto listed = call("good", "report_download", info);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], "s1");
  // Read from the application's own registry rather than from the reply, so an echo of the
  // arguments would not pass: the 9 has to come from "downloadedBytes" in the report.
  auto stored = downloads_registry->get_session("s1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->downloaded_bytes, 9u);
  // The test context without the registry hands out none.
  ASSERT_TRUE(rt.run(load_locked(reg, test::variant("vorn-server"), root)));
  // Another plugin is used because "good" is still loaded with the other context, and a second
  // load of a loaded id is refused.
  EXPECT_EQ(call("vorn-server", "report_download", info).error().text(), "no download registry");
}

// The download controls reach a loaded downloader by its route and the
// session it reports moves with them: a URL submitted as the queue does
// answers the id the queue records, pause and resume report the session's
// new status, and a cancel sends "delete" or "forget" and the session goes.
TEST_F(LifecycleTest, DownloadControlsReachALoadedDownloader) {
  auto sessions = with_download_registry();
  auto from_app = plugin_context_from_app(app);
  ASSERT_TRUE(from_app) << from_app.error();
  ASSERT_TRUE(rt.run(load_locked(reg, test::variant("quillrun"), *from_app)));

  // Holds the bare info hashes, which are also the keys of the sessions. The id for the queue
  // carries the plugin's name in front: hash "h" is submitted as "quillrun:h" but looked up as
  // "h".
  std::vector<std::string> ids;
  for (const char* url : {"magnet:?xt=urn:btih:one", "magnet:?xt=urn:btih:two"}) {
    auto reply = call("quillrun", "create_from_url", {{"url", url}});
    ASSERT_TRUE(reply) << reply.error().text();
    auto submitted = download_queue::quillrun::submitted_download_id(*reply);
    ASSERT_TRUE(submitted.has_value()) << reply->dump();
    ids.push_back((*reply)["details"]["info_hash"].get<std::string>());
    EXPECT_EQ(*submitted, "quillrun:" + ids.back());
    auto started = sessions->get_session(ids.back());
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->status, DownloadStatus::downloading);
    EXPECT_EQ(started->plugin_id, "quillrun");
  }

  struct Step {
    const char* name;
    // A function rather than a ready awaitable, so that each control is created only when its turn
    // comes.
    std::function<rt::Awaitable<downloads::DownloadReply>()> control;
    std::string sent;                       // the plugin's record of the call
    std::optional<DownloadStatus> status;   // the session afterwards; none when gone
    // Index into `ids` of the session the step acts on.
    size_t session;
  };
  // The order matters: resume needs the session that pause has just stopped, and the first cancel
  // removes ids[0], so the second one has to use ids[1]. The last argument of cancel_download
  // selects "delete" (true) or "forget" (false), and a resume reaches the plugin as "start".
  const std::vector<Step> steps = {
      {"pause", [&] { return downloads::pause_download(sessions, reg, ids[0]); }, "pause " + ids[0],
       DownloadStatus::paused, 0},
      {"resume", [&] { return downloads::resume_download(sessions, reg, ids[0]); }, "start " + ids[0],
       DownloadStatus::downloading, 0},
      {"cancel, files too", [&] { return downloads::cancel_download(sessions, reg, ids[0], true); },
       "delete " + ids[0], std::nullopt, 0},
      {"cancel, files kept", [&] { return downloads::cancel_download(sessions, reg, ids[1], false); },
       "forget " + ids[1], std::nullopt, 1},
  };
  for (const auto& step : steps) {
    auto done = rt.run(step.control());
    ASSERT_TRUE(done) << step.name << ": " << done.error();
    const auto lines = log.lines();
    // Compares whole log lines, so the right verb sent with the wrong id fails.
    EXPECT_NE(std::find(lines.begin(), lines.end(), step.sent), lines.end()) << step.name;
    auto after = sessions->get_session(ids[step.session]);
    // Presence is compared first; past this assertion a found session implies an expected status,
    // so step.status can be dereferenced.
    ASSERT_EQ(after.has_value(), step.status.has_value()) << step.name;
    if (after) {
      EXPECT_EQ(after->status, *step.status) << step.name;
    }
  }
  // A control for a session that is gone reaches nothing.
  EXPECT_FALSE(rt.run(downloads::pause_download(sessions, reg, ids[0])));
  // The one entry is from the first step; the refused pause added none.
  EXPECT_EQ(log.count("pause " + ids[0]), 1);
}

TEST_F(LifecycleTest, ASecondLoadOfALoadedIdIsRefusedAndTheFirstKeepsWorking) {
  ASSERT_TRUE(rt.run(load_locked(reg, test::variant("good"), root)));
  // The same plugin id from a different file: the refusal goes by id, not by path. The separate
  // copy also lets the mapping check tell the refused library from the one in use.
  auto again = rt.run(load_locked(reg, copy_variant(base.path(), "good", "good-copy"), root));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Plugin 'good' is already loaded; unload it before loading it again");
  EXPECT_FALSE(test::is_mapped(base.path() / "good-copy" / "plugin.so"));
  EXPECT_EQ(log.count("destroy"), 0);
  // The first instance must still answer after the refused copy has been closed.
  EXPECT_EQ(call("good", "echo", 1)->dump(), R"({"echo":1})");
}

TEST_F(LifecycleTest, UnloadWithoutCommandsShutsDownDestroysThenCloses) {
  for (const std::string dir : {"good", "no-destroy"}) {
    SCOPED_TRACE(dir);
    // A new log for each variant keeps the "destroy" of the first round out of the count for the
    // second.
    test::PluginLog own_log;
    const auto lib = test::variant(dir);
    auto id = rt.run(load_locked(reg, lib, root));
    ASSERT_TRUE(id);
    // An empty result means the library was really closed; a parked one returns the plugin's id
    // instead.
    EXPECT_EQ(rt.run(unload(reg, *id, app)), std::nullopt);
    // Without a destroy function the plugin object must still be destructed, and before the
    // library is unmapped, since its destructor is code in that library.
    const std::vector<std::string> tail = dir == "good"
                                              ? std::vector<std::string>{"shutdown", "destroy", "dtor", "unmapped"}
                                              : std::vector<std::string>{"shutdown", "dtor", "unmapped"};
    auto lines = own_log.lines();
    // Only the end of the log is compared, as loading may write lines of its own. The size check
    // has to come first: stepping back further than the beginning would be undefined.
    ASSERT_GE(lines.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - tail.size(), lines.end()), tail);
    EXPECT_EQ(own_log.count("destroy"), dir == "good" ? 1 : 0);
    EXPECT_FALSE(test::is_mapped(lib));
  }
}

TEST_F(LifecycleTest, ACapabilityRegisteredWhileThePluginShutsDownDoesNotOutliveIt) {
  const auto caps = root.services().capabilities;
  app->manage(caps);  // as in the program: the unload clears the plugin's entries
  ASSERT_TRUE(rt.run(load_locked(reg, test::variant("good"), root)));
  // A thread of the plugin registers a download provider once shutdown()
  // has begun; shutdown() joins it.
  EXPECT_EQ(call("good", "register_on_shutdown")->dump(), "null");
  EXPECT_EQ(rt.run(unload(reg, "good", app)), std::nullopt);
  // Shows that the late registration did happen; otherwise the empty list below would prove
  // nothing. The entries must be cleared after shutdown() returns, because clearing them earlier
  // would miss this one.
  EXPECT_EQ(log.count("registered_late"), 1);
  EXPECT_FALSE(test::is_mapped(test::variant("good")));
  EXPECT_TRUE(caps->entries().empty());
  const PluginContext other = PluginContext::for_plugin(root, "other");
  EXPECT_EQ(other.find_capability(plugin_api::CapabilityKind::DownloadProvider), std::nullopt);
}

TEST_F(LifecycleTest, UnloadWaitsForACommandInFlight) {
  const auto lib = test::variant("good");
  ASSERT_TRUE(rt.run(load_locked(reg, lib, root)));
  const fs::path release = base.path() / "release";
  auto slow = std::async(std::launch::async, [&] { return call("good", "slow", {{"until", release.string()}}); });
  // The command must be in flight before the unload starts. Otherwise the unload could win and the
  // call would find no command.
  ASSERT_TRUE(wait_for([&] { return log.count("slow:start") == 1; }));

  auto unloading = std::async(std::launch::async, [&] { return rt.run(unload(reg, "good", app)); });
  // Gives the unload time to reach its drain. On a slow machine the checks below still hold, since
  // an unload that has not begun has not shut anything down either.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log.count("shutdown"), 0);  // still draining
  EXPECT_TRUE(test::is_mapped(lib));
  std::ofstream(release) << "go";
  EXPECT_TRUE(slow.get().has_value());
  EXPECT_EQ(unloading.get(), std::nullopt);
  auto lines = log.lines();
  // "slow:end" ahead of "shutdown" is the point here: the plugin is shut down only after its last
  // command has finished.
  const std::vector<std::string> tail = {"slow:end", "shutdown", "destroy", "dtor", "unmapped"};
  ASSERT_GE(lines.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - tail.size(), lines.end()), tail);
  EXPECT_FALSE(test::is_mapped(lib));
}

TEST_F(LifecycleTest, DrainTimeoutParksTheLibraryAndALaterLoadIsRefused) {
  rt::ScopedLimitOverride fast(rt::kDrainTimeout, std::chrono::milliseconds(50));
  // A parked library stays mapped until the process ends, so a private copy is parked. Parking the
  // shared "good" file would break the unmapped checks of other tests in the same process.
  const auto lib = copy_variant(base.path(), "good", "parked-good");
  ASSERT_TRUE(rt.run(load_locked(reg, lib, root)));
  const fs::path release = base.path() / "release";
  auto slow = std::async(std::launch::async, [&] { return call("good", "slow", {{"until", release.string()}}); });
  ASSERT_TRUE(wait_for([&] { return log.count("slow:start") == 1; }));

  EXPECT_EQ(rt.run(unload(reg, "good", app)), std::optional<std::string>("good"));
  // The loop passes over other events, so without this flag a missing incident would go unnoticed.
  bool incident = false;
  for (const auto& e : app->emitted()) {
    if (e.event != "plugin:incident") continue;
    incident = true;
    EXPECT_EQ(e.payload["kind"], "PLUGIN_LIBRARY_PARKED");
    EXPECT_EQ(e.payload["pluginId"], "good");
    EXPECT_EQ(e.payload["detail"],
              "1 command(s) still in flight after drain timeout; library parked for process lifetime (restart "
              "required to remount)");
    EXPECT_TRUE(e.payload["at"].get<std::string>().ends_with("+00:00"));
  }
  EXPECT_TRUE(incident);

  const std::string parked_text =
      "Plugin 'good' library was parked after an unload drain timeout; restart the app to remount it (in-process "
      "remount is unsafe)";
  // Loaded from the original file, not the parked copy: parking blocks the plugin id, whichever
  // path the library comes from.
  auto later = rt.run(load_locked(reg, test::variant("good"), root));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), parked_text);
  // The refused instance was dropped without shutdown or destroy.
  EXPECT_EQ(log.count("shutdown"), 0);
  EXPECT_EQ(log.count("destroy"), 0);

  std::ofstream(release) << "go";
  // The command outlives the unload and still returns its reply, which is why its code has to stay
  // mapped. Its end does not trigger a late shutdown either.
  EXPECT_TRUE(slow.get().has_value());
  EXPECT_TRUE(test::is_mapped(lib));  // kept for the life of the process
  EXPECT_EQ(log.count("shutdown"), 0);
}

TEST_F(LifecycleTest, ANewBuildAtTheSamePathLoadsAfterAnUnload) {
  const auto lib = copy_variant(base.path(), "versioned-v1", "versioned");
  ASSERT_TRUE(rt.run(load_locked(reg, lib, root)));
  EXPECT_EQ((*call("versioned", "version"))["version"], "1.0.0");
  ASSERT_EQ(rt.run(unload(reg, "versioned", app)), std::nullopt);
  // The old build must be gone before the file is overwritten. Replacing a file that is still
  // mapped can disturb running code, and the dynamic loader may hand back the library it already
  // has open.
  ASSERT_FALSE(test::is_mapped(lib));
  copy_variant(base.path(), "versioned-v2", "versioned");
  ASSERT_TRUE(rt.run(load_locked(reg, lib, root)));
  EXPECT_EQ((*call("versioned", "version"))["version"], "2.0.0");
}

TEST_F(LifecycleTest, APluginCallsAnotherPluginFromACommand) {
  auto slot = root.services().dispatcher_slot;
  ASSERT_TRUE(rt.run(load_locked(reg, test::variant("vorn-server"), root)));
  ASSERT_TRUE(rt.run(load_locked(reg, test::variant("quillrun"), root)));
  // Set only after both plugins are loaded. Their contexts reach the dispatcher through the shared
  // slot, so they see it although it was empty when they were created.
  slot->set(std::make_shared<RegistryDispatcher>(reg, app));

  auto r = call("quillrun", "call", {{"plugin", "vorn-server"}, {"command", "echo"}, {"args", {{"x", 1}}}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->dump(), R"({"via":"quillrun","reply":{"echo":{"x":1}}})");
  // To itself, and to itself calling the other plugin: no lock is held across.
  auto nested = call("quillrun", "call",
                     {{"plugin", "quillrun"},
                      {"command", "call"},
                      {"args", {{"plugin", "vorn-server"}, {"command", "async_echo"}, {"args", 5}}}});
  ASSERT_TRUE(nested) << nested.error().text();
  EXPECT_EQ(nested->dump(), R"({"via":"quillrun","reply":{"via":"quillrun","reply":{"async":5}}})");
  auto listed = call("quillrun", "list");
  ASSERT_TRUE(listed);
  // The ids do not come in load order: "vorn-server" was loaded first.
  EXPECT_EQ(listed->dump(), R"(["quillrun","vorn-server"])");
}

TEST_F(LifecycleTest, ConcurrentDispatchesDuringAnUnload) {
  const auto lib = test::variant("good");
  ASSERT_TRUE(rt.run(load_locked(reg, lib, root)));
  std::atomic<bool> stop{false};
  // Each call must end in a reply or in exactly the not-found text; anything else counts as
  // `other`, which has to stay 0.
  std::atomic<int> ok{0}, not_found{0}, other{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop variable changes while the threads run. Odd
    // threads call the synchronous command and even ones the asynchronous, four of each.
    callers.emplace_back([&, i] {
      while (!stop.load()) {
        auto r = call("good", i % 2 ? "echo" : "async_echo", i);
        if (r) {
          ++ok;
        } else if (r.error().text() == "Command not found: " + std::string(i % 2 ? "echo" : "async_echo") +
                                           " (plugin: good)") {
          ++not_found;
        } else {
          ++other;
        }
      }
    });
  }
  // Unloading starts only after more than 50 replies, so it meets steady traffic.
  ASSERT_TRUE(wait_for([&] { return ok.load() > 50; }));
  EXPECT_EQ(rt.run(unload(reg, "good", app)), std::nullopt);
  // More than 20 refusals show that callers keep getting a proper answer once the plugin is gone.
  ASSERT_TRUE(wait_for([&] { return not_found.load() > 20; }));
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_FALSE(test::is_mapped(lib));
}

}  // namespace
}  // namespace vorn::plugins::lifecycle
