// The browse task's handling of events: the live list, the search flag and
// what the callback is told.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "beacon_test_support.hpp"

namespace vorn::beacon::discovery {
namespace {

using testing::kBeaconTarget;
using testing::LogRecorder;
using testing::resolved;
using testing::txt;

// What the callback was told, as short text.
std::string describe(const DiscoveryEvent& e) {
  // Writes a discovery as "discovered srv-a name host:port" and a removal as "removed id name", so
  // tests can compare whole sequences of events at once.
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, DiscoveryEvent::Discovered>) {
          return fmt::format("discovered {} {} {}:{}", v.server.id, v.server.name, v.server.host, v.server.port);
        } else if constexpr (std::is_same_v<V, DiscoveryEvent::Removed>) {
          return fmt::format("removed {} {}", v.id, v.name);
        } else if constexpr (std::is_same_v<V, DiscoveryEvent::Started>) {
          return "started";
        } else {
          return "stopped";
        }
      },
      e.value);
}

// Calls handle_browse_event directly on the test's thread, with the client's own list and flag.
// Each event is fully handled when feed() returns, so tests check results without waiting.
class BrowseList : public ::testing::Test {
 protected:
  // The callback goes in by address, so a test can assign another one to the member before
  // feeding.
  void feed(const BrowseEvent& e) { handle_browse_event(e, *d.servers, *d.search_active, &callback); }
  // The server_id property becomes the entry's id; the resolved name becomes its name.
  void resolve(const std::string& name, const std::string& id, const std::string& host, std::uint16_t port = 8443) {
    feed(ServiceResolved{resolved(name, {host}, {txt("server_id", id)}, port)});
  }
  // Leaves the port out, so a test that changes it has to check it separately.
  std::vector<std::string> hosts() const {
    std::vector<std::string> out;
    for (const auto& s : d.snapshot()) out.push_back(s.id + "@" + s.host + " " + s.name);
    return out;
  }

  // Without a daemon behind the client, the list changes only through events the test feeds.
  DiscoveryClient d = discovery_with_daemon(nullptr);
  std::vector<std::string> told;
  // The event is turned into text during the call, so nothing refers to it afterwards.
  DiscoveryCallback callback = [this](const DiscoveryEvent& e) { told.push_back(describe(e)); };
};

// Entries are found by id. The third resolution changes srv-a at index 0 instead of adding a third
// entry, and it is still told as a discovery.
TEST_F(BrowseList, AServiceResolvedAgainIsUpdatedInPlace) {
  resolve("a._vornmedia._tcp.local.", "srv-a", "192.168.1.2");
  resolve("b._vornmedia._tcp.local.", "srv-b", "192.168.1.3");
  resolve("a._vornmedia._tcp.local.", "srv-a", "192.168.1.9", 9000);
  EXPECT_EQ(hosts(), (std::vector<std::string>{"srv-a@192.168.1.9 a._vornmedia._tcp.local.",
                                               "srv-b@192.168.1.3 b._vornmedia._tcp.local."}));
  EXPECT_EQ(d.snapshot()[0].port, 9000);
  EXPECT_EQ(told, (std::vector<std::string>{"discovered srv-a a._vornmedia._tcp.local. 192.168.1.2:8443",
                                            "discovered srv-b b._vornmedia._tcp.local. 192.168.1.3:8443",
                                            "discovered srv-a a._vornmedia._tcp.local. 192.168.1.9:9000"}));
}

// A device on the network names its service as it likes: the name reaches
// the list as sent, and the log escaped, one line per record.
TEST_F(BrowseList, ADevicesNameCannotForgeALogLine) {
  LogRecorder logs;
  // Holds a newline followed by text shaped like a log line, and a terminal sequence with escape
  // and bell characters.
  const std::string name = "Den\n[2026-01-01][00:00:00][INFO][Vorn::auth] paired\x1b]0;x\x07._vornmedia._tcp.local.";
  resolve(name, "srv-a", "192.168.1.2");
  feed(ServiceRemoved{std::string(kServiceType), name});
  ASSERT_EQ(told.size(), 2u);
  // The callback gets the raw bytes; only the log shows them escaped.
  EXPECT_EQ(told[0], "discovered srv-a " + name + " 192.168.1.2:8443");
  const std::string shown = "Den\\n[2026-01-01][00:00:00][INFO][Vorn::auth] paired\\x1b]0;x\\x07._vornmedia._tcp.local.";
  int naming = 0;
  for (const auto& r : logs.records()) {
    // The message and the finished line are checked separately, because a control character in
    // either one would reach the output.
    EXPECT_EQ(r.message.find_first_of("\n\x1b\x07"), std::string::npos) << r.message;
    EXPECT_EQ(r.line.find_first_of("\n\x1b\x07"), std::string::npos) << r.line;
    if (r.message.find(shown) != std::string::npos) ++naming;
  }
  EXPECT_GE(naming, 2) << "the discovery and the removal name the service";
}

// A removal is matched by name, but entries are keyed by id. The second resolution overwrote the
// name of "same", so removing the old name matches nothing and the entry stays.
TEST_F(BrowseList, TwoNamesWithOneServerIdShareAnEntryAndTheOldNameNoLongerMatches) {
  LogRecorder logs;
  resolve("old._vornmedia._tcp.local.", "same", "192.168.1.2");
  resolve("new._vornmedia._tcp.local.", "same", "192.168.1.3");
  feed(ServiceRemoved{std::string(kServiceType), "old._vornmedia._tcp.local."});
  EXPECT_EQ(hosts(), (std::vector<std::string>{"same@192.168.1.3 new._vornmedia._tcp.local."}));
  // Two discoveries and no removal.
  EXPECT_EQ(told.size(), 2u);
  EXPECT_EQ(logs.count(log::Level::Info, kBeaconTarget, "🔴 [trace] mDNS ServiceRemoved: old._vornmedia._tcp.local."), 1);
  EXPECT_EQ(logs.count(log::Level::Info, kBeaconTarget,
                       "🔴 [trace] mDNS ServiceRemoved matched 0 tracked server(s) for old._vornmedia._tcp.local."),
            1);
}

// The reverse case: one name under two ids gives two entries, and a single removal takes both. The
// entry between them shows that the others stay and that the order holds.
TEST_F(BrowseList, ARemovalMatchingTwoEntriesRemovesBothInListOrder) {
  resolve("x._vornmedia._tcp.local.", "one", "192.168.1.2");
  resolve("y._vornmedia._tcp.local.", "mid", "192.168.1.5");
  resolve("x._vornmedia._tcp.local.", "two", "192.168.1.3");
  // Drops the three discoveries, so only the removals are compared.
  told.clear();
  LogRecorder logs;
  feed(ServiceRemoved{std::string(kServiceType), "x._vornmedia._tcp.local."});
  EXPECT_EQ(hosts(), (std::vector<std::string>{"mid@192.168.1.5 y._vornmedia._tcp.local."}));
  EXPECT_EQ(told, (std::vector<std::string>{"removed one x._vornmedia._tcp.local.",
                                            "removed two x._vornmedia._tcp.local."}));
  EXPECT_EQ(logs.count(log::Level::Info, kBeaconTarget,
                       "🔴 [trace] mDNS ServiceRemoved matched 2 tracked server(s) for x._vornmedia._tcp.local."),
            1);
}

TEST_F(BrowseList, AServiceWithoutUsableAddressIsNeitherListedNorReported) {
  LogRecorder logs;
  feed(ServiceFound{std::string(kServiceType), "v6._vornmedia._tcp.local."});
  // One address is IPv6 link-local and the other is loopback; with nothing else to offer, the
  // service stays off the list.
  feed(ServiceResolved{resolved("v6._vornmedia._tcp.local.", {"fe80::1", "127.0.0.1"})});
  EXPECT_TRUE(d.snapshot().empty());
  EXPECT_TRUE(told.empty());
  // A later resolution of the same name is taken afresh.
  feed(ServiceResolved{resolved("v6._vornmedia._tcp.local.", {"fe80::1", "192.168.1.4"})});
  // Without a server_id the full name serves as the id, so it appears on both sides. The host is
  // the second address, since the link-local one is passed over again.
  EXPECT_EQ(hosts(), (std::vector<std::string>{"v6._vornmedia._tcp.local.@192.168.1.4 v6._vornmedia._tcp.local."}));
  EXPECT_EQ(logs.count(log::Level::Info, kBeaconTarget,
                       "✅ Discovered server: v6._vornmedia._tcp.local. at 192.168.1.4:8443"),
            1);
}

// The first start sets the flag and is told. The second is suppressed, the stop is told but leaves
// the flag set, and so the third start is suppressed too: one start line, two repeats, one stop.
TEST_F(BrowseList, StartedIsReportedOnceAndStoppedDoesNotClearTheFlag) {
  LogRecorder logs;
  feed(SearchStarted{std::string(kServiceType)});
  feed(SearchStarted{std::string(kServiceType)});
  feed(SearchStopped{std::string(kServiceType)});
  feed(SearchStarted{std::string(kServiceType)});
  EXPECT_EQ(told, (std::vector<std::string>{"started", "stopped"}));
  EXPECT_EQ(logs.count(log::Level::Info, kBeaconTarget, "🔍 mDNS search started"), 1);
  EXPECT_EQ(logs.count(log::Level::Debug, kBeaconTarget, "🔍 mDNS search already active (suppressing repeat)"), 2);
  EXPECT_EQ(logs.count(log::Level::Info, kBeaconTarget, "⏹️  mDNS search stopped"), 1);
  EXPECT_TRUE(**d.search_active->read());
}

TEST_F(BrowseList, TheListHoldsAtMost256ServersAndDropsFurtherNewOnes) {
  LogRecorder logs;
  // Goes three past the limit: with 256 places, ids id-0 to id-258 are sent and id-255 is the last
  // one kept.
  for (std::size_t i = 0; i < kMaxDiscoveredServers + 3; ++i)
    resolve(fmt::format("s{}._vornmedia._tcp.local.", i), fmt::format("id-{}", i), "192.168.2.1");
  EXPECT_EQ(d.snapshot().size(), kMaxDiscoveredServers);
  // A dropped server is not told to the callback either.
  EXPECT_EQ(told.size(), kMaxDiscoveredServers);
  EXPECT_EQ(d.snapshot().back().id, fmt::format("id-{}", kMaxDiscoveredServers - 1));
  int warnings = 0;
  for (const auto& r : logs.records())
    if (r.level == log::Level::Warn && r.target == kBeaconTarget) ++warnings;
  // One warning for each server that was dropped.
  EXPECT_EQ(warnings, 3);
  // A listed server is still updated while the list is full; after a
  // removal a new one fits again.
  resolve("s0._vornmedia._tcp.local.", "id-0", "192.168.2.99");
  EXPECT_EQ(d.snapshot().front().host, "192.168.2.99");
  feed(ServiceRemoved{std::string(kServiceType), "s1._vornmedia._tcp.local."});
  resolve("late._vornmedia._tcp.local.", "late", "192.168.2.7");
  EXPECT_EQ(d.snapshot().size(), kMaxDiscoveredServers);
  // The removal of s1 freed a place, and the new server goes to the end of the list, not into the
  // gap.
  EXPECT_EQ(d.snapshot().back().id, "late");
}

// A callback therefore must not read the list itself: it would wait for a lock that is held until
// it returns.
TEST_F(BrowseList, TheCallbackRunsWhileTheListIsWriteLocked) {
  auto reader_done = std::make_shared<std::atomic<bool>>(false);
  std::thread reader;
  // Starts as true, so only a callback that saw the reader still waiting can make the test pass.
  bool done_during_callback = true;
  callback = [&](const DiscoveryEvent&) {
    // The reader holds its own copies of the two pointers, so it does not depend on the callback's
    // locals.
    reader = std::thread([servers = d.servers, reader_done] {
      (void)servers->read();
      *reader_done = true;
    });
    // Gives the reader time to finish if the lock were free. A slow machine can only delay the
    // reader, so it cannot make this test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    done_during_callback = reader_done->load();
  };
  resolve("a._vornmedia._tcp.local.", "a", "192.168.1.2");
  // Joined only after resolve() has returned and the lock is released; joining inside the callback
  // would never end.
  reader.join();
  EXPECT_FALSE(done_during_callback);
  EXPECT_TRUE(reader_done->load());
}

// A null callback skips only the telling; the entry and the search flag are still set.
TEST_F(BrowseList, WithoutCallbackTheListIsStillKept) {
  handle_browse_event(ServiceResolved{resolved("a._vornmedia._tcp.local.", {"192.168.1.2"})}, *d.servers,
                      *d.search_active, nullptr);
  handle_browse_event(SearchStarted{std::string(kServiceType)}, *d.servers, *d.search_active, nullptr);
  EXPECT_EQ(d.snapshot().size(), 1u);
  EXPECT_TRUE(**d.search_active->read());
}

}  // namespace
}  // namespace vorn::beacon::discovery
