#include <vorn/queue_host/plugin.hpp>

#include <vorn/playback_queue/records.hpp>
#include <vorn/queue_host/queue_file.hpp>
#include <vorn/runtime/runtime.hpp>
#include <vorn/shell/headless/headless.hpp>
#include <vorn/shell/core/ipc.hpp>
#include <vorn/shell/core/page_outbox.hpp>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "forwarding_app.hpp"

using namespace vorn;
using namespace vorn::queue_host;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string page_entry(const std::string& id, const std::string& kind = "TRACK") {
  return R"({"id":")" + id + R"(","item":{"kind":")" + kind + R"(","mediaId":"m-)" + id +
         R"("},"card":{"title":")" + id + R"("},"origin":"context"})";
}

struct PluginWorld {
  fs::path dir = fs::temp_directory_path() / ("vorn-queue-plugin-" + std::to_string(::getpid()));
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create();
  rt::ScopedGlobalRuntime scoped{runtime};
  std::unique_ptr<shell::HeadlessApp> app;

  explicit PluginWorld(bool fresh = true) {
    if (fresh) fs::remove_all(dir);
    start();
  }
  void start() {
    shell::AppBuilder builder;
    builder.plugin(playback_queue_plugin());
    shell::AppContext context;
    context.identifier = "vorn.test";
    context.windows = {shell::WindowConfig{}};
    shell::HeadlessApp::Options options;
    options.data_dir = dir;
    auto built = shell::HeadlessApp::build(std::move(builder), std::move(context), options);
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
  }
  ~PluginWorld() {
    runtime->shutdown();  // the host task goes before the application
    app.reset();
  }
  shell::Reply call(const std::string& command, json args = json::object()) {
    return app->invoke(shell::HeadlessApp::main_origin(), "plugin:playback-queue|" + command, std::move(args)).get();
  }
  json dispatch(const std::string& event_text) {
    auto r = call("queue_dispatch", json{{"event", json::parse(event_text)}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return json(r.value);
  }
  [[nodiscard]] std::string file() const {
    auto snap = load_queue_snapshot(dir);
    return snap ? playback_queue::serialize_queue_snapshot(*snap) : "";
  }
};

// A loopback server that accepts every connection and never answers; it
// hangs up on all of them only when asked (or at its end).
class SilentServer {
 public:
  SilentServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "no loopback listener";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(m_);
        held_.push_back(fd);
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    hang_up();
    ::close(listen_fd_);
  }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] std::size_t accepted() {
    std::lock_guard lock(m_);
    return accepted_before_ + held_.size();
  }
  void hang_up() {
    std::lock_guard lock(m_);
    for (int fd : held_) ::close(fd);
    accepted_before_ += held_.size();
    held_.clear();
  }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<int> held_;
  std::size_t accepted_before_ = 0;
};

std::string streamed_entry(const std::string& id, const std::string& url) {
  return R"({"id":")" + id + R"(","item":{"kind":"TRACK","mediaId":"m-)" + id + R"(","playbackUrl":")" + url +
         R"("},"card":{"title":")" + id + R"("},"origin":"context"})";
}

// Waits for `done` (a liveness bound, not a measure of speed).
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

}  // namespace

TEST(PlaybackQueuePlugin, CommandsAnswerInTheirFormsAndRefuseBadArguments) {
  PluginWorld w;
  json fx = w.dispatch(R"({"type":"startFrom","context":{"type":"album","albumId":"x"},"entries":[)" + page_entry("a") +
                       "," + page_entry("b") + "," + page_entry("c") + "]}");
  ASSERT_TRUE(fx.is_array());
  EXPECT_EQ(fx[0]["type"], "emitSnapshot");
  EXPECT_EQ(fx[1].dump(), R"({"entryId":"a","index":0,"revision":2,"type":"cursorMoved"})");  // parsed unordered
  json next = w.dispatch(R"({"type":"playNext"})");
  EXPECT_EQ(next[0]["entryId"], "b");

  auto snap = w.call("queue_snapshot");
  ASSERT_TRUE(snap.ok);
  EXPECT_EQ(snap.value["cursor"], 1);
  EXPECT_EQ(snap.value.begin().key(), "context");

  auto bad = w.call("queue_dispatch", json{{"event", {{"type", "PlayNext"}}}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.value.get<std::string>().rfind("invalid args `event` for command `queue_dispatch`: unknown variant `PlayNext`", 0), 0u);
  auto missing = w.call("queue_dispatch");
  EXPECT_EQ(missing.value, "invalid args `event` for command `queue_dispatch`: command queue_dispatch missing required key event");
  auto bad_restore = w.call("queue_restore", json{{"snapshot", json::array({nullptr})}});
  EXPECT_EQ(bad_restore.value,
            "invalid args `snapshot` for command `queue_restore`: invalid length 1, expected struct QueueSnapshot with 7 elements");
  auto unknown = w.call("Queue_snapshot");
  EXPECT_FALSE(unknown.ok);

  // A restore answers null and is on disk at once.
  auto restored = w.call("queue_restore", json{{"snapshot", json::parse(R"([null,[],["q"],null,["linear"],"one",41])")}});
  ASSERT_TRUE(restored.ok) << restored.value.dump();
  EXPECT_TRUE(restored.value.is_null());
  EXPECT_EQ(w.file(),
            R"({"context":null,"entries":[],"userQueue":["q"],"cursor":null,"order":{"type":"linear"},"repeat":"one","revision":41})");
}

TEST(PlaybackQueuePlugin, AnExitRequestFlushesTheLastChangeAndARestartReadsIt) {
  {
    PluginWorld w;
    (void)w.dispatch(R"({"type":"startFrom","context":{"type":"album","albumId":"x"},"entries":[)" + page_entry("a") +
                     "," + page_entry("b") + "]}");
    (void)w.dispatch(R"({"type":"playNext"})");  // within 400 ms: left for later
    shell::RunEvent exit{shell::RunEvent::Kind::ExitRequested};
    w.app->send_run_event(nullptr, exit);
    auto state = w.app->try_state<QueueHostState>();
    ASSERT_TRUE(state);
    ASSERT_TRUE(flush_queue_host_and_wait(state->sender, std::chrono::milliseconds(2000)));
    EXPECT_NE(w.file().find(R"("cursor":1)"), std::string::npos) << w.file();
  }
  PluginWorld again(false);
  auto snap = again.call("queue_snapshot");
  ASSERT_TRUE(snap.ok);
  EXPECT_EQ(snap.value["cursor"], 1);
  EXPECT_EQ(snap.value["entries"].size(), 2u);
  fs::remove_all(again.dir);
}

// What the queue takes it must read back at the next start: a card's extra
// sits as deep in the queue file as in the event or snapshot that brought
// it, so the deepest value the event reader takes is one the file reader
// takes, and one level more is refused when it arrives, leaving the queue
// as it was.
TEST(PlaybackQueuePlugin, DeepExtrasAreTakenOnlyAsFarAsTheFileReadsThemBack) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto entry_with_extra = [&](const std::string& id, int levels) {
    return R"({"id":")" + id + R"(","item":{"kind":"TRACK","mediaId":"m"},"card":{"title":"t","extra":)" +
           nested(levels) + R"(},"origin":"context"})";
  };
  struct Case {
    const char* route;
    int extra_levels;  // the extra is the fifth container from the top in both routes and in the file
    bool taken;
  };
  const Case cases[] = {
      {"queue_dispatch", 123, true},  {"queue_dispatch", 124, false}, {"queue_dispatch", 126, false},
      {"queue_restore", 123, true},   {"queue_restore", 124, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + std::to_string(c.extra_levels));
    {
      PluginWorld w;
      (void)w.dispatch(R"({"type":"startFrom","context":{"type":"album","albumId":"x"},"entries":[)" +
                       page_entry("before") + "]}");
      const std::string deep = entry_with_extra("deep", c.extra_levels);
      json args = json::object();
      if (std::string(c.route) == "queue_dispatch") {
        args["event"] = json::parse(R"({"type":"appendEntries","origin":"context","autoplay":false,"entries":[)" +
                                    deep + "]}");
      } else {
        args["snapshot"] = json::parse(R"({"context":null,"entries":[)" + page_entry("before") + "," + deep +
                                       R"(],"userQueue":[],"cursor":0,"order":{"type":"linear"},"repeat":"off","revision":7})");
      }
      auto r = w.call(c.route, std::move(args));
      if (!c.taken) {
        ASSERT_FALSE(r.ok);
        EXPECT_NE(r.value.get<std::string>().find("recursion limit exceeded"), std::string::npos) << r.value.dump();
      } else {
        ASSERT_TRUE(r.ok) << r.value.dump();
      }
      shell::RunEvent exit{shell::RunEvent::Kind::ExitRequested};
      w.app->send_run_event(nullptr, exit);
      auto state = w.app->try_state<QueueHostState>();
      ASSERT_TRUE(state);
      ASSERT_TRUE(flush_queue_host_and_wait(state->sender, std::chrono::milliseconds(5000)));
    }
    PluginWorld again(false);
    auto snap = again.call("queue_snapshot");
    ASSERT_TRUE(snap.ok);
    std::vector<std::string> ids;
    for (const auto& e : snap.value["entries"]) ids.push_back(e["id"].get<std::string>());
    EXPECT_EQ(ids, c.taken ? std::vector<std::string>({"before", "deep"}) : std::vector<std::string>({"before"}));
    for (const auto& f : fs::directory_iterator(again.dir))
      EXPECT_EQ(f.path().filename().string().find(".corrupt-"), std::string::npos) << f.path();
    fs::remove_all(again.dir);
  }
}

TEST(PlaybackQueuePlugin, ThePlaylistListenerTakesOnlyAStringMediaId) {
  PluginWorld w;
  (void)w.dispatch(R"({"type":"startFrom","context":{"type":"album","albumId":"x"},"entries":[)" + page_entry("a") +
                   "," + page_entry("b") + "]}");
  for (const char* payload : {R"({"mediaId":5})", R"("m-b")", "not json"})
    (void)w.app->emit("plugin:native-player:playlist-advanced", nlohmann::ordered_json::parse(
                                                                      json::accept(payload) ? payload : "null"));
  (void)w.app->emit("plugin:native-player:playlist-advanced", nlohmann::ordered_json{{"mediaId", "m-b"}});
  // The listener's dispatch runs as its own task; the snapshot command queues behind it.
  for (int i = 0; i < 100; ++i) {
    auto snap = w.call("queue_snapshot");
    if (snap.value["cursor"] == 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "the playlist advance never reached the queue";
}

// Warm-ups against a host that accepts and never answers: the queue's
// commands and its flush go on while two hang, a third is dropped, and a
// hung warm-up ends at its own deadline.
TEST(PlaybackQueuePlugin, WarmUpsOfAHangingHostAreBoundedAndNothingWaitsForThem) {
  ASSERT_EQ(warm_ups_in_flight(), 0);
  SilentServer server;
  {
    PluginWorld w;
    // Each dispatch preloads the next entry, and so warms its stream up.
    (void)w.dispatch(R"({"type":"startFrom","context":{"type":"album","albumId":"x"},"entries":[)" +
                     streamed_entry("a", server.url("/a")) + "," + streamed_entry("b", server.url("/b")) + "," +
                     streamed_entry("c", server.url("/c")) + "]}");
    (void)w.dispatch(R"({"type":"playNext"})");
    ASSERT_TRUE(eventually([&] { return server.accepted() == 2; })) << server.accepted();
    EXPECT_EQ(warm_ups_in_flight(), 2);
    // Both still hang, yet the queue answers and writes its file.
    json back = w.dispatch(R"({"type":"playPrevious"})");
    EXPECT_EQ(back[0]["entryId"], "a");
    EXPECT_EQ(warm_ups_in_flight(), 2);  // the third was dropped, not queued
    auto state = w.app->try_state<QueueHostState>();
    ASSERT_TRUE(state);
    EXPECT_TRUE(flush_queue_host_and_wait(state->sender, std::chrono::milliseconds(5000)));
    EXPECT_NE(w.file().find(R"("cursor":0)"), std::string::npos) << w.file();
    // Hung-up connections end the two; then a place is free again.
    server.hang_up();
    ASSERT_TRUE(eventually([] { return warm_ups_in_flight() == 0; }));
    fs::remove_all(w.dir);
  }
  // A hung warm-up ends at its deadline even when the host never hangs up.
  auto runtime = rt::Runtime::create();
  rt::ScopedGlobalRuntime scoped{runtime};
  EXPECT_FALSE(warm_up_url("file:///etc/passwd"));
  EXPECT_FALSE(warm_up_url("ftp://127.0.0.1/x"));
  ASSERT_TRUE(warm_up_url(server.url("/slow"), WarmUpLimits{std::chrono::milliseconds(200), std::chrono::milliseconds(300)}));
  ASSERT_TRUE(eventually([&] { return server.accepted() == 3; }));
  EXPECT_TRUE(eventually([] { return warm_ups_in_flight() == 0; }));
  EXPECT_EQ(server.accepted(), 3u);
  runtime->shutdown();
}

// Dispatches close together are left to the write-behind, which writes the
// latest; a change the host has not handed over when its task ends with
// the runtime (no exit flush) is on disk all the same.
TEST(PlaybackQueuePlugin, TheFileCatchesUpBehindTheDispatchesAndIsCompleteWhenTheHostEnds) {
  auto cursor_on_disk = [](const fs::path& dir) -> std::optional<std::uint64_t> {
    auto snap = load_queue_snapshot(dir);
    return snap ? snap->cursor : std::nullopt;
  };
  fs::path dir;
  {
    PluginWorld w;
    dir = w.dir;
    (void)w.dispatch(R"({"type":"startFrom","context":{"type":"album","albumId":"x"},"entries":[)" + page_entry("a") +
                     "," + page_entry("b") + "," + page_entry("c") + "," + page_entry("d") + "]}");
    (void)w.dispatch(R"({"type":"playNext"})");
    (void)w.dispatch(R"({"type":"playNext"})");
    EXPECT_TRUE(eventually([&] { return cursor_on_disk(dir) == 2u; })) << w.file();
    (void)w.dispatch(R"({"type":"playNext"})");  // within 400 ms of the last write
  }
  EXPECT_EQ(cursor_on_disk(dir), 3u);
  fs::remove_all(dir);
}

// A shuffled queue's snapshots share its play order with the host's state
// while the writer's thread writes them: after bursts of plays and a
// reshuffle, the file catches up with the state, order included.
TEST(PlaybackQueuePlugin, AShuffledQueueReachesTheFileWhileTheHostGoesOn) {
  PluginWorld w;
  std::string entries;
  for (int i = 0; i < 300; ++i) entries += (i ? "," : "") + page_entry("e" + std::to_string(i));
  (void)w.dispatch(R"({"type":"startFrom","context":{"type":"album","albumId":"x"},"entries":[)" + entries + "]}");
  auto state_now = [&] { return json(w.call("queue_snapshot").value); };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    (void)w.dispatch(R"({"type":"setShuffle","shuffled":true})");
    for (int i = 0; i < 20; ++i) (void)w.dispatch(R"({"type":"playNext"})");
    const json state = state_now();
    ASSERT_EQ(state["order"]["type"], "shuffled");
    EXPECT_TRUE(eventually([&] { return !w.file().empty() && json::parse(w.file()) == state; }))
        << "order on disk " << (w.file().empty() ? "none" : json::parse(w.file())["order"].dump().substr(0, 80));
  }
}

namespace {

// The application as a page sees it: events wait in one page's outbox as
// the GTK shell queues them, the snapshot among its states.
class OnePageApp final : public test_support::ForwardingApp {
 public:
  using ForwardingApp::ForwardingApp;
  Result<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    const auto key = event == kSnapshotEvent ? std::optional<std::string>("") : std::nullopt;
    (void)page.push(event, key, shell::event_script(event, payload));
    return {};
  }
  Result<void, std::string> emit_state(std::string_view event, const std::string& key,
                                       std::function<std::string()> payload_text) override {
    (void)page.push_deferred(event, key, [this, name = std::string(event), payload_text = std::move(payload_text)] {
      ++snapshots_written;
      return shell::event_script_of_text(name, payload_text());
    });
    return {};
  }
  shell::PageOutbox page;
  std::atomic<int> snapshots_written{0};
};

}  // namespace

// A page that is behind while the queue changes gets one snapshot, the
// latest, and only that one is ever written.
TEST(PlaybackQueuePlugin, APageBehindGetsTheLatestSnapshotWrittenOnce) {
  const fs::path dir = fs::temp_directory_path() / ("vorn-queue-page-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto runtime = rt::Runtime::create();
  rt::ScopedGlobalRuntime scoped{runtime};
  shell::AppContext context;
  context.identifier = "vorn.test";
  shell::HeadlessApp::Options options;
  options.data_dir = dir;
  auto built = shell::HeadlessApp::build(shell::AppBuilder{}, std::move(context), options);
  ASSERT_TRUE(built) << built.error();
  OnePageApp app(std::shared_ptr<shell::HeadlessApp>(std::move(*built)));
  auto sender = spawn_queue_host(app);
  auto dispatch = [&](playback_queue::QueueEvent event) {
    auto fx = runtime->block_on(dispatch_queue_event(sender, std::move(event)));
    ASSERT_TRUE(fx) << fx.error();
  };
  std::vector<playback_queue::QueueEntry> entries;
  for (int i = 0; i < 30; ++i) {
    auto e = playback_queue::parse_queue_entry(page_entry("e" + std::to_string(i)));
    ASSERT_TRUE(e);
    entries.push_back(*e);
  }
  dispatch(playback_queue::event::StartFrom{playback_queue::context::Album{"x"}, entries, std::nullopt});
  auto first = app.page.take();  // the start's events; the page runs them meanwhile
  ASSERT_TRUE(first);
  for (int i = 0; i < 20; ++i) dispatch(playback_queue::event::PlayNext{});
  EXPECT_EQ(app.snapshots_written, 0) << "a snapshot written while the page was behind";
  app.page.done();
  std::string script;
  while (auto batch = app.page.take()) {
    shell::PageOutbox::write(*batch);  // as the shell does, off its GTK thread
    script += batch->script;
    app.page.done();
  }
  EXPECT_EQ(app.snapshots_written, 1) << "only the snapshot the page was given is written";
  auto [tx, rx] = rt::oneshot<playback_queue::QueueSnapshot>();
  ASSERT_TRUE(sender.try_send(msg::Snapshot{std::move(tx)}));
  auto latest = rx.blocking_recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->cursor, 20u);
  const std::string latest_call =
      shell::event_script(kSnapshotEvent, nlohmann::ordered_json::parse(playback_queue::serialize_queue_snapshot(*latest)));
  EXPECT_NE(script.find(latest_call), std::string::npos);
  EXPECT_EQ(script.find("\"plugin:playback-queue:snapshot\""), script.rfind("\"plugin:playback-queue:snapshot\""))
      << "one snapshot event";
  runtime->shutdown();
  fs::remove_all(dir);
}
