// The download registry: which events a report causes, the completion latch
// across a reopen, the order of events under concurrent reports, handlers
// that report again, and the plugin-facing lists.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "downloads/download_registry.hpp"
#include "downloads/support.hpp"

namespace vorn::testing::registry_tests {
namespace {

using downloads::DownloadRegistry;

/// A report of session `id`; `extra` members replace the defaults.
std::string report(const std::string& id, const char* status, nlohmann::ordered_json extra = nlohmann::ordered_json::object()) {
  // Leaves out "averageDownloadSpeed" and "customData", so these reports also show what the
  // registry fills in for absent members: 0 for the speed and null for the data.
  nlohmann::ordered_json j = {{"id", id},           {"pluginId", "quillrun"},  {"name", "Film " + id},
                              {"status", status},   {"progressPercent", 50.0}, {"downloadedBytes", 100},
                              {"totalBytes", 1000}, {"downloadSpeed", 10},     {"uploadSpeed", 0},
                              {"etaSeconds", nullptr}, {"createdAt", 1700000000}};
  // Assigning to an existing key of an ordered object keeps its place, and a new key goes to the
  // end. The stored text checked further down has its own fixed member order all the same.
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j.dump();
}

// One report and the exact event names it must cause, in order. An empty list means the report
// must stay silent.
struct Step {
  const char* status;
  // Laid over the defaults of report(), not over the previous step. A step without extras
  // therefore goes back to the defaults, which is how "etaSeconds 30 to null" gets its null.
  nlohmann::ordered_json extra;
  std::vector<std::string> events;
};

// Feeds each case's reports to one session and compares the events after every single report, so
// an event that comes one step early or late fails too.
TEST(RegistryEvents, ChoiceByPreviousReportAndMaterialChange) {
  const std::string S = downloads::kSessionStarted, P = downloads::kSessionProgress,
                    C = downloads::kSessionCompleted, F = downloads::kSessionFailed;
  const auto none = nlohmann::ordered_json::object();
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A session that enters queued, downloading or verifying from nothing, paused or failed gives
  // started and then progress. Completion is announced only if an earlier report was not
  // completed, and only once: after it, going back to downloading gives progress alone and the
  // next completed is silent. Status is matched without regard to case, as "Completed" shows.
  // Progress must move by more than 0.01: 50.0 to 50.02 counts, 50.0 to 50.005 and 0.0 to 0.01 do
  // not. A change of total size, name or custom data alone is silent.
  const Case cases[] = {
      {"queued then downloading", {{"queued", none, {S, P}}, {"downloading", none, {P}}}},
      {"verifying first", {{"verifying", none, {S, P}}}},
      {"paused first, then downloading", {{"paused", none, {P}}, {"downloading", none, {S, P}}}},
      {"failed then downloading", {{"failed", none, {F}}, {"downloading", none, {S, P}}}},
      {"failed twice", {{"failed", none, {F}}, {"failed", none, {}}}},
      {"completed twice", {{"downloading", none, {S, P}}, {"completed", none, {C}}, {"Completed", none, {}}}},
      {"first report completed", {{"completed", none, {}}, {"completed", none, {}}}},
      {"completed then failed", {{"completed", none, {}}, {"failed", none, {F}}}},
      {"completed, downloading, completed",
       {{"downloading", none, {S, P}}, {"completed", none, {C}}, {"downloading", none, {P}}, {"completed", none, {}}}},
      {"unchanged report", {{"downloading", none, {S, P}}, {"downloading", none, {}}}},
      {"progress by 0.005", {{"downloading", none, {S, P}}, {"downloading", {{"progressPercent", 50.005}}, {}}}},
      {"progress by 0.02", {{"downloading", none, {S, P}}, {"downloading", {{"progressPercent", 50.02}}, {P}}}},
      {"progress by exactly 0.01",
       {{"downloading", {{"progressPercent", 0.0}}, {S, P}}, {"downloading", {{"progressPercent", 0.01}}, {}}}},
      {"only totalBytes, name and customData",
       {{"downloading", none, {S, P}},
        {"downloading", {{"totalBytes", 5}, {"name", "other"}, {"customData", {{"x", 1}}}}, {}}}},
      {"etaSeconds null to 30", {{"downloading", none, {S, P}}, {"downloading", {{"etaSeconds", 30}}, {P}}}},
      {"etaSeconds 30 to null", {{"downloading", {{"etaSeconds", 30}}, {S, P}}, {"downloading", none, {P}}}},
      {"speeds", {{"paused", none, {P}}, {"paused", {{"uploadSpeed", 1}}, {P}}, {"paused", {{"uploadSpeed", 1}, {"averageDownloadSpeed", 3}}, {P}}}},
      {"bytes", {{"queued", none, {S, P}}, {"queued", {{"downloadedBytes", 101}}, {P}}}},
  };
  for (const auto& c : cases) {
    // Every case reports the same session id "s", so each needs its own database. A shared one
    // would carry the previous report and the completion latch into the next case.
    DbFixture f;
    auto reg = DownloadRegistry::open(f.db).value();
    auto emitter = std::make_shared<RecordingEmitter>();
    reg->set_event_emitter(emitter);
    int n = 0;
    for (const auto& step : c.steps) {
      reg->update_session(report("s", step.status, step.extra));
      // Taking the names also empties the recorder, so each comparison sees the events of this
      // step alone.
      EXPECT_EQ(emitter->take_names(), step.events) << c.name << ", step " << n++;
    }
  }
}

TEST(RegistryEvents, PayloadCarriesTheWholeReport) {
  DbFixture f;
  auto reg = DownloadRegistry::open(f.db).value();
  auto emitter = std::make_shared<RecordingEmitter>();
  reg->set_event_emitter(emitter);
  // A first report through register_session passes the same choice of events as update_session:
  // failed gives exactly one event.
  reg->register_session(report("s", "failed", {{"progressPercent", 33.3}}));
  auto events = emitter->take();
  ASSERT_EQ(events.size(), 1u);
  auto payload = nlohmann::ordered_json::parse(events[0].payload);
  // Parsed as ordered JSON so that the order of the members can be checked; the plain json type
  // would sort the keys.
  std::vector<std::string> keys;
  for (auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "pluginId", "info", "timestamp"}));
  EXPECT_EQ(payload["sessionId"], "s");
  EXPECT_EQ(payload["info"]["status"], "failed");
  EXPECT_EQ(payload["info"]["averageDownloadSpeed"], 0);
  EXPECT_TRUE(payload["timestamp"].is_number_integer());
  // The value form widens the f32 percentage.
  EXPECT_NE(events[0].payload.find("\"progressPercent\":33.29999923706055"), std::string::npos) << events[0].payload;
}

TEST(RegistryStore, CompletionIsAnnouncedOnceAcrossAReopen) {
  DbFixture f;
  auto emitter = std::make_shared<RecordingEmitter>();
  {
    // The inner scope ends this registry before the next one opens, so only what the database
    // holds can carry over.
    auto reg = DownloadRegistry::open(f.db).value();
    reg->set_event_emitter(emitter);
    reg->update_session(report("s", "downloading"));
    reg->update_session(report("s", "completed"));
    EXPECT_EQ(emitter->take_names(), (std::vector<std::string>{downloads::kSessionStarted, downloads::kSessionProgress,
                                                                downloads::kSessionCompleted}));
  }
  auto reg = DownloadRegistry::open(f.db).value();
  reg->set_event_emitter(emitter);
  // The session was last stored as completed, so this report is a change and gives progress. No
  // started event comes, and the completed report after it stays silent because the latch was
  // loaded from the database.
  reg->update_session(report("s", "downloading"));
  reg->update_session(report("s", "completed"));
  EXPECT_EQ(emitter->take_names(), (std::vector<std::string>{downloads::kSessionProgress}));

  // A removed session reported again is new and may complete again.
  reg->remove_session("s");
  EXPECT_FALSE(reg->get_session("s").has_value());
  reg->update_session(report("s", "downloading"));
  reg->update_session(report("s", "completed"));
  EXPECT_EQ(emitter->take_names(), (std::vector<std::string>{downloads::kSessionStarted, downloads::kSessionProgress,
                                                              downloads::kSessionCompleted}));
  // Opened on the same database while the other registry still lives: the latch is found here only
  // if the second completion was written to the database and not just kept in memory.
  auto reopened = DownloadRegistry::open(f.db).value();
  EXPECT_TRUE(reopened->is_latched("s"));
}

TEST(RegistryStore, RowsKeepTheirFirstCreationTimeAndTheLatestPlugin) {
  DbFixture f;
  auto reg = DownloadRegistry::open(f.db).value();  // no emitter: stored, no events
  reg->update_session(report("s", "downloading"));
  reg->update_session(report("s", "paused", {{"pluginId", "other"}, {"createdAt", 5}}));
  // The row is read directly, because the created_at column and the createdAt inside the JSON
  // differ on purpose: the column keeps the first 1700000000 while the JSON carries the latest
  // report's 5.
  auto g = f.db->lock();
  auto st = g->prepare_cached("SELECT plugin_id, info_json, created_at FROM download_sessions").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.column_text(0), "other");
  EXPECT_EQ(st.column_int64(2), 1700000000);
  EXPECT_EQ(st.column_text(1),
            R"({"id":"s","pluginId":"other","name":"Film s","status":"paused","progressPercent":50.0,)"
            R"("downloadedBytes":100,"totalBytes":1000,"downloadSpeed":10,"averageDownloadSpeed":0,"uploadSpeed":0,)"
            R"("etaSeconds":null,"createdAt":5,"customData":null})");
}

// A percentage beyond the f32 range is kept as the largest f32: the row is
// written as a number and read back at the next open.
TEST(RegistryStore, ProgressBeyondTheF32RangeSurvivesAReopen) {
  // The largest f32 is about 3.4e38, so a plain conversion of 1e39 would give infinity, which the
  // JSON library writes as null instead of a number.
  DbFixture f;
  {
    auto reg = DownloadRegistry::open(f.db).value();
    reg->update_session(report("s", "downloading", {{"progressPercent", 1e39}}));
  }
  auto reg = DownloadRegistry::open(f.db).value();
  auto s = reg->get_session("s");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->progress_percent, std::numeric_limits<float>::max());
}

TEST(RegistryHost, InvalidReportsListsAndRemoval) {
  DbFixture f;
  auto reg = DownloadRegistry::open(f.db).value();
  auto emitter = std::make_shared<RecordingEmitter>();
  reg->set_event_emitter(emitter);
  // Calls go through the interface that plugins use, while the registry's own methods check the
  // outcome.
  plugin_api::DownloadSessionHost& host = *reg;
  EXPECT_EQ(host.list_sessions_json(), "[]");
  host.register_session("{not json");
  // Well-formed JSON but without the other members of a report. Like the malformed text before it,
  // it is dropped without storing a session or emitting an event.
  host.update_session(R"({"id":"x"})");
  EXPECT_TRUE(reg->list_sessions().empty());
  EXPECT_TRUE(emitter->take().empty());

  host.register_session(report("a", "queued"));
  // Differs from "quillrun" only in case. Plugin ids are compared exactly, so the list for
  // "quillrun" holds "a" alone.
  host.register_session(report("b", "queued", {{"pluginId", "Quillrun"}}));
  auto mine = nlohmann::json::parse(host.list_sessions_json_for_plugin("quillrun"));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["id"], "a");
  EXPECT_EQ(nlohmann::json::parse(host.list_sessions_json()).size(), 2u);
  EXPECT_EQ(host.list_sessions_json_for_plugin("nobody"), "[]");
  EXPECT_EQ(reg->list_sessions_by_plugin("QUILLRUN").size(), 0u);

  // Discards the events of the two queued reports, so that the check below sees only what the
  // removals cause.
  emitter->take();
  host.remove_session("unknown");
  host.remove_session("a");
  EXPECT_TRUE(emitter->take().empty());  // removal announces nothing
  EXPECT_EQ(reg->list_sessions().size(), 1u);
  EXPECT_EQ(host.as_any().as<DownloadRegistry>(DownloadRegistry::kTypeName), reg.get());
  auto g = f.db->lock();
  auto st = g->prepare_cached("SELECT COUNT(*) FROM download_sessions").value();
  ASSERT_TRUE(st.step().value());
  // Two sessions were stored and one removed, so one row is left: removal deletes from the
  // database and not just from memory.
  EXPECT_EQ(st.column_int64(0), 1);
}

// Each session's events come out in the order its reports took effect,
// whichever thread delivers them.
TEST(RegistryConcurrency, EightThreadsKeepEachSessionsOrder) {
  DbFixture f;
  auto reg = DownloadRegistry::open(f.db).value();
  auto emitter = std::make_shared<RecordingEmitter>();
  reg->set_event_emitter(emitter);
  // Each thread reports a session of its own with a byte count that rises by one, so every report
  // is a material change and none is swallowed as unchanged.
  constexpr int kThreads = 8, kReports = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kReports; ++i)
        reg->update_session(report("s" + std::to_string(t), "downloading", {{"downloadedBytes", i}}));
    });
  }
  for (auto& th : threads) th.join();
  // Collects the byte counts of each session in order of arrival. How the sessions interleave is
  // left open.
  std::map<std::string, std::vector<uint64_t>> seen;
  for (const auto& e : emitter->take()) {
    auto p = nlohmann::json::parse(e.payload);
    seen[p["sessionId"]].push_back(p["info"]["downloadedBytes"].get<uint64_t>());
  }
  ASSERT_EQ(seen.size(), size_t{kThreads});
  for (const auto& [id, bytes] : seen) {
    ASSERT_EQ(bytes.size(), size_t{kReports + 1}) << id;  // started + progress, then one progress each
    EXPECT_EQ(bytes[0], 1u);
    // The first report gives two events that both carry 1, so the sequence is 1, 1, 2, 3 up to 40.
    // That makes 41 entries, and from index 1 on each value equals its index.
    for (size_t i = 1; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], i) << id;
  }
}

// A handler that reports on its own thread while handling an event of the
// registry: its report takes effect and its events follow, no deadlock.
TEST(RegistryConcurrency, HandlerThatReportsAgainCompletes) {
  DbFixture f;
  auto reg = DownloadRegistry::open(f.db).value();
  auto emitter = std::make_shared<RecordingEmitter>();
  std::atomic<int> nested{0};
  emitter->on_emit = [&](std::string_view event, std::string_view) {
    // The counter lets only the first failed event report again. The event for "s" reports "echo"
    // from inside the emit call, and the event for "echo" finds the counter at 1 and stops. A
    // registry that held a non-recursive lock across the emit would block on itself here.
    if (event == downloads::kSessionFailed && nested++ == 0) reg->update_session(report("echo", "failed"));
  };
  reg->set_event_emitter(emitter);
  reg->update_session(report("s", "failed"));
  // One failed event belongs to "s" and the other to "echo". Both have been delivered by the time
  // the outer update_session returns.
  EXPECT_EQ(emitter->take_names(), (std::vector<std::string>{downloads::kSessionFailed, downloads::kSessionFailed}));
  EXPECT_TRUE(reg->get_session("echo").has_value());
}

}  // namespace
}  // namespace vorn::testing::registry_tests
