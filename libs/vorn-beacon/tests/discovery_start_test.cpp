// The discovery start over a scripted daemon: the hand-off from the daemon's
// thread to the browse task, the slots it fills, and its failures.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "beacon_test_support.hpp"
#include "vorn/client/discovery.hpp"
#include "vorn/runtime/runtime.hpp"

namespace vorn::beacon::discovery {
namespace {

using testing::eventually;
using testing::LogRecorder;
using testing::resolved;
using testing::txt;

// Drives start_server_discovery with factories that return a scripted daemon or an error.
// ScriptedDaemon::browse opens a channel, keeps the sender for the test and returns the receiver,
// so whatever the test sends travels through the browse task to the server list and the callback.
// The tests cover a start that works, a factory that fails and a browse that is refused. Weak
// pointers show whether the callback or the daemon has been let go.
constexpr const char* kClientTarget = "vorn_client::discovery";

// A daemon whose browse answers are sent by the test (from any thread).
class ScriptedDaemon final : public MdnsDaemon {
 public:
  // With a text in refuse, browse fails with that text and no channel is made.
  explicit ScriptedDaemon(std::optional<std::string> refuse = std::nullopt) : refuse_(std::move(refuse)) {}
  Result<rt::MpscReceiver<BrowseEvent>, std::string> browse(std::string_view service_type) override {
    browsed = std::string(service_type);
    if (refuse_) return fail(*refuse_);
    auto [tx, rx] = rt::mpsc<BrowseEvent>(rt::kUnbounded);
    sender.emplace(std::move(tx));
    return std::move(rx);
  }
  std::string_view kind() const override { return "scripted"; }

  std::string browsed;
  // Optional so that a test can drop it: the channel closes when this sender and all its copies
  // are gone.
  std::optional<rt::MpscSender<BrowseEvent>> sender;

 private:
  std::optional<std::string> refuse_;
};

// The two places the caller owns and the start fills; both begin empty.
struct Slots {
  std::optional<std::shared_ptr<rt::Runtime>> runtime;
  std::optional<DiscoveryClient> discovery;
};

// What the callback was told. The browse task adds while the test thread asks for the size, hence
// the lock; events may be read directly only once no further add can come.
struct Told {
  std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
  std::size_t size() {
    std::lock_guard lock(m);
    return events.size();
  }
};

TEST(DiscoveryStart, FillsTheSlotsAndHandsEventsFromTheDaemonThreadToTheTask) {
  LogRecorder logs;
  auto runtime = rt::Runtime::create({});
  auto daemon = std::make_shared<ScriptedDaemon>();
  auto told = std::make_shared<Told>();
  // The callback holds the other share of told, so after the test drops its own, expiry means the
  // callback was destroyed.
  std::weak_ptr<Told> told_alive = told;
  Slots slots;
  client::discovery::DaemonFactory factory = [daemon]() -> Result<DiscoveryClient, std::string> {
    return discovery_with_daemon(daemon);
  };
  auto started = client::discovery::start_server_discovery(
      slots.runtime, slots.discovery, runtime,
      [told](const DiscoveryEvent& e) {
        if (auto* d = std::get_if<DiscoveryEvent::Discovered>(&e.value)) told->add("discovered " + d->server.id);
        if (std::holds_alternative<DiscoveryEvent::Started>(e.value)) told->add("started");
      },
      factory);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(slots.runtime && *slots.runtime == runtime);
  ASSERT_TRUE(slots.discovery);
  EXPECT_EQ(slots.discovery->daemon, daemon);
  EXPECT_EQ(daemon->browsed, kServiceType);
  EXPECT_EQ(logs.messages(kClientTarget),
            (std::vector<std::string>{"📡 Starting mDNS server discovery...", "✅ Server discovery started"}));
  EXPECT_EQ(logs.count(log::Level::Info, testing::kBeaconTarget,
                       "🔍 Starting mDNS server discovery for: _vornmedia._tcp.local."),
            1);

  // The daemon's thread sends while readers copy the list.
  constexpr int kServers = 50;
  // A lambda that is not mutable holds its capture as const, so the thread sends through a copy of
  // its own.
  std::thread daemon_thread([sender = *daemon->sender] {
    auto tx = sender;
    (void)tx.try_send(SearchStarted{std::string(kServiceType)});
    for (int i = 0; i < kServers; ++i)
      (void)tx.try_send(ServiceResolved{resolved("s" + std::to_string(i) + "._vornmedia._tcp.local.",
                                                 {"192.168.1.2"}, {txt("server_id", std::to_string(i))})});
  });
  // Copies the list again and again while the task is still adding to it, until all 50 servers are
  // there.
  std::thread reader([&] {
    while (client::discovery::discovered_servers_snapshot(slots.discovery).size() < std::size_t(kServers))
      std::this_thread::yield();
  });
  daemon_thread.join();
  reader.join();
  // One "started" and 50 "discovered" make 51. The list can be full before the callback has heard
  // of the last server, so this waits instead of checking once.
  ASSERT_TRUE(eventually([&] { return told->size() == kServers + 1; }));
  EXPECT_EQ(told->events.front(), "started");
  // Ids run from 0 to 49, so "discovered 49" at the end shows that the sending order was kept.
  EXPECT_EQ(told->events.back(), "discovered " + std::to_string(kServers - 1));

  // When the daemon's channel closes the task ends and lets the callback go;
  // the list keeps its content.
  told.reset();
  // The sending thread has been joined, so this is the last sender and dropping it closes the
  // channel.
  daemon->sender.reset();
  EXPECT_TRUE(eventually([&] { return told_alive.expired(); }));
  EXPECT_EQ(slots.discovery->snapshot().size(), std::size_t(kServers));
  runtime->shutdown();
}

// The factory fails before there is a new client, so the slot must still hold the earlier one,
// recognised by its daemon pointer. The runtime slot is filled even so.
TEST(DiscoveryStart, ADaemonThatCannotStartLeavesTheDiscoverySlotAlone) {
  LogRecorder logs;
  auto runtime = rt::Runtime::create({});
  auto earlier = discovery_with_daemon(std::make_shared<ScriptedDaemon>());
  Slots slots;
  slots.discovery = earlier;
  auto callback_owner = std::make_shared<int>(0);
  // The only strong reference moves into the callback, so expiry right after the call shows that
  // the failed start kept no copy of it.
  std::weak_ptr<int> callback_alive = callback_owner;
  auto started = client::discovery::start_server_discovery(
      slots.runtime, slots.discovery, runtime, [owner = std::move(callback_owner)](const DiscoveryEvent&) {},
      [] { return Result<DiscoveryClient, std::string>(fail(std::string("could not bind 5353"))); });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "could not bind 5353");
  EXPECT_TRUE(callback_alive.expired());
  EXPECT_EQ(slots.discovery->daemon, earlier.daemon);
  EXPECT_TRUE(slots.runtime && *slots.runtime == runtime);
  EXPECT_TRUE(logs.messages(kClientTarget).empty());  // nothing logged for a daemon that did not start
  runtime->shutdown();
}

// Here the factory succeeds and the failure comes later, from browse. The error is both logged and
// returned, the runtime slot is filled and the discovery slot stays empty.
TEST(DiscoveryStart, ARefusedBrowseIsLoggedReturnedAndReleasesTheNewDaemon) {
  LogRecorder logs;
  auto runtime = rt::Runtime::create({});
  auto refusing = std::make_shared<ScriptedDaemon>("Bad state");
  std::weak_ptr<ScriptedDaemon> refusing_alive = refusing;
  Slots slots;
  auto started = client::discovery::start_server_discovery(
      slots.runtime, slots.discovery, runtime, {},
      [daemon = std::move(refusing)]() mutable -> Result<DiscoveryClient, std::string> {
        // The exchange hands on the only strong reference, so neither the test nor the factory
        // keeps the daemon alive and the expiry check below depends on the start alone.
        return discovery_with_daemon(std::exchange(daemon, nullptr));
      });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Bad state");
  EXPECT_FALSE(slots.discovery);
  EXPECT_TRUE(slots.runtime);
  EXPECT_TRUE(refusing_alive.expired());
  EXPECT_EQ(logs.count(log::Level::Error, kClientTarget, "❌ Failed to start discovery: Bad state"), 1);
  EXPECT_EQ(logs.count(log::Level::Info, kClientTarget, "✅ Server discovery started"), 0);
  // A snapshot of an empty slot is an empty list, not an error.
  EXPECT_TRUE(client::discovery::discovered_servers_snapshot(slots.discovery).empty());
  runtime->shutdown();
}

}  // namespace
}  // namespace vorn::beacon::discovery
