// The download-queue worker against an in-process "quillrun" plugin and a
// fake clock: the first pass, back-off and giving up, a plugin the store
// blocks, the health watch, a hung call and a cancel while waiting.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "downloads/queue/download_queue.hpp"
#include "downloads/queue/worker.hpp"
#include "downloads/support.hpp"
#include "plugin_store/plugin_store.hpp"
#include "vorn/runtime/limits.hpp"
#include "vorn/shell/headless/headless.hpp"

namespace vorn::testing::worker_tests {
namespace {

using download_queue::QueueItem;
using download_queue::QueueItemStatus;

std::atomic<int64_t> g_worker_now{1'900'000'000};
int64_t worker_now() { return g_worker_now.load(); }

using Reply = plugin_api::AsyncResult<std::string>;

/// What the in-process plugin's "create_from_url" does, and what it saw.
struct FakePlugin {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::function<Reply()> reply = [] { return Reply::ready(R"({"details":{"info_hash":"H1"}})"); };
  size_t call_count() {
    std::lock_guard l(mutex);
    return calls.size();
  }
};

struct WorkerFixture {
  RuntimeForTest rt;
  DbFixture dbf;
  std::shared_ptr<download_queue::DownloadQueue> queue = download_queue::DownloadQueue::open(dbf.db, worker_now).value();
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  std::shared_ptr<FakePlugin> plugin = std::make_shared<FakePlugin>();
  std::shared_ptr<plugins::registry::SharedPluginRegistry> registry;
  std::shared_ptr<download_queue::WorkerShared> shared = std::make_shared<download_queue::WorkerShared>();

  WorkerFixture() {
    auto p = plugin;
    registry = registry_with_plugin(
        "quillrun", {plugin_api::PluginCommand::async("create_from_url", [p](const std::string& args) {
          std::function<Reply()> reply;
          {
            std::lock_guard l(p->mutex);
            p->calls.push_back(args);
            reply = p->reply;
          }
          return reply();
        })});
    queue->set_event_emitter(events);
    shared->policy.plugin_ids = {"quillrun"};
    shared->policy.queue = queue;
    shared->policy.registry = registry;
    shared->policy.events = events;
    shared->plugin_slots["quillrun"] = std::make_shared<rt::Semaphore>(1);
  }

  QueueItem add(const std::string& id, uint32_t max_attempts = 8, int64_t age = 0) {
    QueueItem it;
    it.id = id;
    it.plugin_id = "quillrun";
    it.command = "create_from_url";
    it.args = nlohmann::ordered_json::parse(R"({"url":"magnet:)" + id + R"(","opts":{"b":1,"a":2}})");
    it.dedupe_key = "k-" + id;
    it.max_attempts = max_attempts;
    it.next_attempt_at = g_worker_now;
    it.created_at = g_worker_now - age;
    it.updated_at = it.created_at;
    it.display_name = id;
    auto stored = queue->enqueue(it);
    EXPECT_TRUE(stored.has_value());
    return it;
  }
  /// Calls from now on hang until the test resolves the last one's promise.
  std::shared_ptr<std::optional<plugin_api::AsyncPromise<std::string>>> hang_calls() {
    auto promise = std::make_shared<std::optional<plugin_api::AsyncPromise<std::string>>>();
    plugin->reply = [promise] {
      auto [p, r] = plugin_api::make_async<std::string>();
      *promise = std::move(p);
      return std::move(r);
    };
    return promise;
  }
  /// One pass, then waits until its submissions have settled and given
  /// their permit back.
  void tick_and_settle() {
    download_queue::run_worker_tick(shared);
    ASSERT_TRUE(eventually([&] {
      for (const auto& i : queue->list())
        if (i.status == QueueItemStatus::Submitting) return false;
      return shared->plugin_slots["quillrun"]->available_permits() == 1;
    }));
  }
  /// The events so far, once the last of them is `name`: the queue sends an
  /// event after the change it reports, so a test can see the change first.
  std::vector<EmittedEvent> events_until(std::string_view name) {
    std::vector<EmittedEvent> all;
    EXPECT_TRUE(eventually([&] {
      for (auto& e : events->take()) all.push_back(std::move(e));
      return !all.empty() && all.back().name == name;
    }));
    return all;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (auto& e : events->take()) out.push_back(e.name);
    return out;
  }
};

TEST(QueueWorker, FirstPassAtOnceAndTheSubmittedId) {
  WorkerFixture f;
  f.add("a");
  auto policy = f.shared->policy;
  policy.tick_interval = std::chrono::hours(1);  // only the first pass can submit it
  auto worker = f.rt.runtime->spawn("worker", download_queue::DownloadQueueWorker::run(policy));
  ASSERT_TRUE(eventually([&] { return f.queue->list().empty(); }));
  worker.abort();
  ASSERT_EQ(f.plugin->call_count(), 1u);
  EXPECT_EQ(f.plugin->calls[0], R"({"url":"magnet:a","opts":{"b":1,"a":2}})");  // the args as stored
  auto all = f.events_until(download_queue::kQueueItemSubmitted);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(nlohmann::json::parse(all.back().payload)["item"]["submittedDownloadId"], "quillrun:H1");

  // A reply without an info hash leaves the item's own id as the download id.
  f.plugin->reply = [] { return Reply::ready(R"({"ok":true})"); };
  f.add("b");
  f.tick_and_settle();
  auto last = f.events_until(download_queue::kQueueItemSubmitted).back();
  EXPECT_EQ(nlohmann::json::parse(last.payload)["item"]["submittedDownloadId"], "b");
}

TEST(QueueWorker, BacksOffAndGivesUpAtTheEighthFailure) {
  WorkerFixture f;
  f.plugin->reply = [] { return Reply::ready(std::unexpected(plugin_api::PluginError::plugin("nope"))); };
  f.add("a");
  for (uint32_t k = 0; k < 8; ++k) {
    const int64_t before = g_worker_now;
    f.tick_and_settle();
    auto it = f.queue->get("a").value();
    EXPECT_EQ(it.attempts, k + 1);
    EXPECT_EQ(it.last_error, "Plugin error: nope");
    const double nominal = std::min(5.0 * std::pow(2.0, k), 300.0);
    const int64_t delay = it.next_attempt_at - before;
    EXPECT_GE(delay, static_cast<int64_t>(nominal * 0.8)) << k;
    EXPECT_LE(delay, static_cast<int64_t>(nominal * 1.2)) << k;
    if (k < 7) {
      EXPECT_EQ(it.status, QueueItemStatus::RetryScheduled) << k;
      f.tick_and_settle();  // not due yet: nothing happens
      EXPECT_EQ(f.plugin->call_count(), k + 1);
      g_worker_now = it.next_attempt_at;
    } else {
      EXPECT_EQ(it.status, QueueItemStatus::Failed);
    }
  }
  auto names = f.event_names();
  EXPECT_EQ(names.back(), download_queue::kQueueItemFailed);
  f.tick_and_settle();
  EXPECT_EQ(f.plugin->call_count(), 8u);  // a failed item is not claimed again
}

TEST(QueueWorker, GivesUpAtTheMaximumAge) {
  WorkerFixture f;
  f.plugin->reply = [] { return Reply::ready(std::unexpected(plugin_api::PluginError::message("nope"))); };
  f.add("old", 8, 86'400);
  f.add("young", 8, 86'399);
  f.tick_and_settle();
  f.tick_and_settle();
  EXPECT_EQ(f.queue->get("old")->status, QueueItemStatus::Failed);
  EXPECT_EQ(f.queue->get("old")->attempts, 1u);
  EXPECT_EQ(f.queue->get("young")->status, QueueItemStatus::RetryScheduled);
}

TEST(QueueWorker, PluginTheStoreBlocksCostsNothing) {
  WorkerFixture f;
  shell::HeadlessApp::Options options;
  options.data_dir = f.dbf.dir.path();
  auto app = std::shared_ptr<shell::HeadlessApp>(
      shell::HeadlessApp::build(shell::AppBuilder{}, shell::AppContext{}, options).value());
  auto store = plugins::PluginStore::open(f.dbf.dir.path()).value();
  plugins::PluginRegistration reg;
  reg.id = "quillrun";
  reg.name = "Quillrun";
  reg.version = "1.0.0";
  reg.directory = f.dbf.dir.path() / "plugins" / "quillrun";
  ASSERT_TRUE(store.register_plugin(reg).has_value());
  ASSERT_TRUE(store.disable("quillrun").has_value());
  app->manage(plugins::make_shared_store(std::move(store)));
  f.shared->policy.app = app;

  f.add("a", 8, 90'000);  // older than the maximum age: still never failed for this
  for (int round = 0; round < 3; ++round) {
    const int64_t before = g_worker_now;
    f.tick_and_settle();
    auto it = f.queue->get("a").value();
    EXPECT_EQ(it.status, QueueItemStatus::RetryScheduled);
    EXPECT_EQ(it.attempts, 0u);
    EXPECT_EQ(it.last_error, "plugin unavailable: Plugin 'quillrun' is disabled");
    EXPECT_EQ(it.next_attempt_at, before + 10);
    g_worker_now = it.next_attempt_at;
  }
  EXPECT_EQ(f.plugin->call_count(), 0u);
}

TEST(QueueWorker, OneUnhealthyEventPerFiveTimeOuts) {
  WorkerFixture f;
  // Each call takes the next text; "ok" succeeds.
  auto texts = std::make_shared<std::vector<std::string>>(std::vector<std::string>{
      "call timed out", "timed out", "Timed out", "timed out x", "read timed out", "timed out",  // 5th time-out: event
      "timed out",                                                                               // 6th: none
      "ok", "timed out", "timed out", "timed out", "timed out", "timed out"});
  auto next = std::make_shared<std::atomic<size_t>>(0);
  f.plugin->reply = [texts, next] {
    const std::string& t = (*texts)[(*next)++];
    if (t == "ok") return Reply::ready(R"({})");
    return Reply::ready(std::unexpected(plugin_api::PluginError::message(t)));
  };
  f.add("a", 100);
  std::vector<size_t> unhealthy_after;
  for (size_t call = 0; call < texts->size(); ++call) {
    if (f.queue->list().empty()) f.add("b", 100);
    f.tick_and_settle();
    for (const auto& e : f.events->take()) {
      if (e.name != download_queue::kQueueUnhealthy) continue;
      unhealthy_after.push_back(call);
      auto p = nlohmann::ordered_json::parse(e.payload);
      EXPECT_EQ(p["pluginId"], "quillrun");
      EXPECT_EQ(p["consecutiveTimeouts"], 5);
      EXPECT_TRUE(p["timestamp"].is_number_integer());
    }
    for (const auto& i : f.queue->list()) g_worker_now = std::max<int64_t>(g_worker_now, i.next_attempt_at);
  }
  EXPECT_EQ(unhealthy_after, (std::vector<size_t>{5, 12}));
}

TEST(QueueWorker, HungCallIsBoundedAndItsLateSuccessSettles) {
  rt::ScopedLimitOverride fast(download_queue::kSubmissionTimeout, std::chrono::milliseconds(30));
  WorkerFixture f;
  auto promise = f.hang_calls();
  f.add("a");
  download_queue::run_worker_tick(f.shared);
  ASSERT_TRUE(eventually([&] { return f.queue->get("a")->status == QueueItemStatus::RetryScheduled; }));
  auto it = f.queue->get("a").value();
  EXPECT_EQ(it.last_error, "Submission to plugin 'quillrun' timed out after 0 s");
  EXPECT_EQ(it.attempts, 1u);
  // The call runs on with the plugin's permit: nothing else is submitted.
  EXPECT_EQ(f.shared->plugin_slots["quillrun"]->available_permits(), 0u);
  g_worker_now = it.next_attempt_at + 1;
  download_queue::run_worker_tick(f.shared);
  EXPECT_EQ(f.plugin->call_count(), 1u);
  EXPECT_EQ(f.queue->get("a")->status, QueueItemStatus::RetryScheduled);

  ASSERT_TRUE(eventually([&] { return promise->has_value(); }));
  (*promise)->resolve(R"({"details":{"info_hash":"late"}})");
  ASSERT_TRUE(eventually([&] { return f.queue->list().empty(); }));
  ASSERT_TRUE(eventually([&] { return f.shared->plugin_slots["quillrun"]->available_permits() == 1; }));
  auto last = f.events_until(download_queue::kQueueItemSubmitted).back();
  EXPECT_EQ(nlohmann::json::parse(last.payload)["item"]["submittedDownloadId"], "quillrun:late");
}

/// Holds a time-out watch at its recording until the test lets it go.
struct RecordingGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  bool released = false;

  static RecordingGate& get() {
    static RecordingGate gate;
    return gate;
  }
  static void hold(const std::string&) {
    auto& g = get();
    std::unique_lock l(g.mutex);
    g.reached = true;
    g.changed.notify_all();
    g.changed.wait(l, [&] { return g.released; });
  }
  bool wait_reached() {
    std::unique_lock l(mutex);
    return changed.wait_for(l, std::chrono::seconds(10), [&] { return reached; });
  }
  void release() {
    std::lock_guard l(mutex);
    released = true;
    changed.notify_all();
  }
  void reset() {
    std::lock_guard l(mutex);
    reached = released = false;
  }
};

// The call's success ends after the watch decided it timed out, before the
// failure is recorded: the success waits for the recording and is settled
// after it, once, with the plugin's permit kept until then.
TEST(QueueWorker, SuccessEndingWhileItsTimeOutIsRecordedSettlesAfterTheRecording) {
  rt::ScopedLimitOverride fast(download_queue::kSubmissionTimeout, std::chrono::milliseconds(30));
  WorkerFixture f;
  auto promise = f.hang_calls();
  auto& gate = RecordingGate::get();
  gate.reset();
  download_queue::set_timeout_recording_hook(&RecordingGate::hold);
  struct Unhook {
    ~Unhook() {
      RecordingGate::get().release();
      download_queue::set_timeout_recording_hook(nullptr);
    }
  } unhook;
  f.add("a");
  download_queue::run_worker_tick(f.shared);
  ASSERT_TRUE(gate.wait_reached());
  ASSERT_TRUE(eventually([&] { return promise->has_value(); }));
  // The fixture, the submission and its watch share the worker's state.
  ASSERT_EQ(f.shared.use_count(), 3);
  (*promise)->resolve(R"({"details":{"info_hash":"late"}})");
  // The submission's task has ended when its share is gone.
  ASSERT_TRUE(eventually([&] { return f.shared.use_count() == 2; }));

  // Nothing is settled while the time-out is being recorded, and the plugin
  // has no free permit for a claim in between.
  EXPECT_EQ(f.queue->get("a")->status, QueueItemStatus::Submitting);
  EXPECT_EQ(f.shared->plugin_slots["quillrun"]->available_permits(), 0u);
  f.add("b");
  download_queue::run_worker_tick(f.shared);
  EXPECT_EQ(f.plugin->call_count(), 1u);

  // Let go: the time-out is recorded, then the success settles the item.
  gate.release();
  ASSERT_TRUE(eventually([&] { return !f.queue->get("a").has_value(); }));
  ASSERT_TRUE(eventually([&] { return f.shared->plugin_slots["quillrun"]->available_permits() == 1; }));
  std::vector<std::string> seen;
  for (const auto& e : f.events_until(download_queue::kQueueItemSubmitted)) {
    const auto payload = nlohmann::json::parse(e.payload);
    if (payload["queueItemId"] != "a") continue;
    const auto& error = payload["item"]["lastError"];
    seen.push_back(e.name + " " + payload["item"]["status"].get<std::string>() + " " +
                   (error.is_string() ? error.get<std::string>() : std::string()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "download:queue_item_added pending ",
                      "download:queue_item_updated submitting ",
                      "download:queue_item_updated retry_scheduled Submission to plugin 'quillrun' timed out after 0 s",
                      "download:queue_item_submitted submitted Submission to plugin 'quillrun' timed out after 0 s",
                  }));
  // The success came last: the health count starts again from nothing.
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(f.shared->health.record_timeout("quillrun")) << i;
  EXPECT_TRUE(f.shared->health.record_timeout("quillrun"));
}

TEST(QueueWorker, CancelWhileWaitingForTheRegistryLock) {
  WorkerFixture f;
  f.add("a");
  auto held = f.registry->try_lock();
  ASSERT_TRUE(held.has_value());
  download_queue::run_worker_tick(f.shared);
  ASSERT_TRUE(f.queue->cancel("a").has_value());
  held.reset();
  ASSERT_TRUE(eventually([&] { return f.shared->plugin_slots["quillrun"]->available_permits() == 1; }));
  EXPECT_EQ(f.plugin->call_count(), 0u);
  // The plugin's next item goes at the next pass.
  f.add("b");
  f.tick_and_settle();
  EXPECT_EQ(f.plugin->call_count(), 1u);
  EXPECT_TRUE(f.queue->list().empty());
}

TEST(QueueWorker, RetryDelayTable) {
  download_queue::QueueWorkerPolicy policy;
  const std::pair<uint32_t, uint64_t> nominal[] = {{0, 5}, {1, 10}, {2, 20}, {3, 40}, {4, 80}, {5, 160}, {6, 300}, {30, 300}};
  for (const auto& [attempts, secs] : nominal) {
    EXPECT_EQ(download_queue::retry_delay_with(attempts, policy, 0.5), secs) << attempts;
    EXPECT_EQ(download_queue::retry_delay_with(attempts, policy, 0.0), static_cast<uint64_t>(secs * 0.8)) << attempts;
    EXPECT_EQ(download_queue::retry_delay_with(attempts, policy, 0.999999), static_cast<uint64_t>(secs * 1.2 - 1e-3))
        << attempts;
  }
}

}  // namespace
}  // namespace vorn::testing::worker_tests
