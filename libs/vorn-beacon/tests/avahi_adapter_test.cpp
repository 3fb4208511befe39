// Scripted Avahi answers through the adapter: what the browse task gets.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "beacon_test_support.hpp"
#include "vorn/beacon/avahi_adapter.hpp"

namespace vorn::beacon::discovery {
namespace {

using testing::txt;
using testing::txt_key_only;

// Feeds hand-made Avahi answers to a BrowseAdapter and compares the events that leave its channel,
// written as text. No daemon or network takes part. The fixture joins adapter and channel:
// answer() pushes in, drain() empties what has come out, so an expected list covers just the
// events since the previous drain. One test passes the events on to handle_browse_event to see
// which host is listed. The tests at the end check name escaping and TXT parsing on their own.
constexpr int kIpv4 = 0;  // AVAHI_PROTO_INET
constexpr int kIpv6 = 1;  // AVAHI_PROTO_INET6

// Interface and protocol are part of an instance's identity: the same name on 2/IPv4 and 2/IPv6 is
// two instances of one service.
AvahiInstance on(int interface, int protocol, std::string name = "Den Box") {
  return AvahiInstance{interface, protocol, std::move(name), "_vornmedia._tcp", "local"};
}

std::string show(const BrowseEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, SearchStarted>) {
          return "started " + v.service_type;
        } else if constexpr (std::is_same_v<V, ServiceFound>) {
          return "found " + v.fullname;
        } else if constexpr (std::is_same_v<V, ServiceResolved>) {
          std::string txt;
          // A key without a value prints as "k" and one with an empty value as "k=", so the two
          // stay distinguishable in a comparison.
          for (const auto& p : v.service.txt) txt += " " + p.key + (p.value ? "=" + *p.value : "");
          return fmt::format("resolved {} :{} [{}]{}", v.service.fullname, v.service.port,
                             fmt::join(v.service.addresses, ","), txt);
        } else if constexpr (std::is_same_v<V, ServiceRemoved>) {
          return "removed " + v.fullname;
        } else {
          // Takes whatever alternative is left, which works only while that one has a
          // service_type.
          return "stopped " + v.service_type;
        }
      },
      e);
}

class Adapter : public ::testing::Test {
 protected:
  // The sender moves into the adapter and no copy stays here, so the adapter alone decides when
  // the channel closes.
  Adapter() {
    auto [tx, rx] = rt::mpsc<BrowseEvent>(rt::kUnbounded);
    adapter.emplace(std::string(kServiceType), std::move(tx));
    events = std::move(rx);
  }
  // Stops at an empty channel and at a closed one alike; a test that cares which has to call
  // try_recv itself.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (;;) {
      auto e = events.try_recv();
      if (!e) break;
      out.push_back(show(*e));
    }
    return out;
  }
  void answer(AvahiAnswer a) { adapter->on_answer(a); }
  AvahiResolved found(int interface, int protocol, std::string address, std::vector<TxtProperty> t = {},
                      std::uint16_t port = 8443) {
    return AvahiResolved{on(interface, protocol), std::move(address), port, std::move(t)};
  }

  std::optional<BrowseAdapter> adapter;
  rt::MpscReceiver<BrowseEvent> events;
  const std::string full = "Den Box._vornmedia._tcp.local.";
};

// Addresses are joined across instances in the order their answers arrive, not in the order the
// instances appeared: fe80::1 comes first although 2/IPv4 was announced first.
TEST_F(Adapter, GathersEveryInterfaceAndProtocolAndRemovesOnceWhenTheLastGoes) {
  adapter->on_search_started();
  answer(AvahiBrowserNew{on(2, kIpv4)});
  answer(AvahiBrowserNew{on(2, kIpv6)});
  answer(AvahiBrowserNew{on(3, kIpv4)});
  answer(found(2, kIpv6, "fe80::1"));
  answer(found(2, kIpv4, "10.0.2.15"));
  answer(found(2, kIpv4, "10.0.2.15"));  // the same answer again: nothing new
  answer(found(3, kIpv4, "192.168.1.20"));
  // Two of the three instances go without an event, even though their addresses go with them;
  // 3/IPv4 still holds the name.
  answer(AvahiBrowserRemove{on(2, kIpv6)});
  answer(AvahiBrowserRemove{on(2, kIpv4)});
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         "started _vornmedia._tcp.local.",
                         "found " + full,
                         "resolved " + full + " :8443 [fe80::1]",
                         "resolved " + full + " :8443 [fe80::1,10.0.2.15]",
                         "resolved " + full + " :8443 [fe80::1,10.0.2.15,192.168.1.20]",
                     }));
  answer(AvahiBrowserRemove{on(3, kIpv4)});
  EXPECT_EQ(drain(), (std::vector<std::string>{"removed " + full}));
  // A stray removal of a name already gone says nothing.
  answer(AvahiBrowserRemove{on(3, kIpv4)});
  EXPECT_TRUE(drain().empty());
}

TEST_F(Adapter, TheAddressSetFromAllInterfacesGivesTheLanHost) {
  answer(AvahiBrowserNew{on(2, kIpv4)});
  answer(AvahiBrowserNew{on(3, kIpv4)});
  answer(found(2, kIpv4, "10.0.2.15", {txt("server_id", "srv")}));
  answer(found(3, kIpv4, "192.168.1.20", {txt("server_id", "srv")}));
  DiscoveryClient d = discovery_with_daemon(nullptr);
  for (;;) {
    auto e = events.try_recv();
    if (!e) break;
    handle_browse_event(*e, *d.servers, *d.search_active, nullptr);
  }
  ASSERT_EQ(d.snapshot().size(), 1u);
  EXPECT_EQ(d.snapshot()[0].host, "192.168.1.20");
}

// Four answers give three resolved events: the repeat is dropped, then a TXT change and a port
// change each count as news. The key zeta appears twice with alpha between, so sorting or merging
// by key would show.
TEST_F(Adapter, ReportsChangesOfPortAndTxtKeepingTheRecordOrder) {
  answer(AvahiBrowserNew{on(2, kIpv4)});
  answer(found(2, kIpv4, "192.168.1.20", {txt("zeta", "1"), txt_key_only("alpha"), txt("zeta", "2")}));
  answer(found(2, kIpv4, "192.168.1.20", {txt("zeta", "1"), txt_key_only("alpha"), txt("zeta", "2")}));
  answer(found(2, kIpv4, "192.168.1.20", {txt("zeta", "3")}));
  answer(found(2, kIpv4, "192.168.1.20", {txt("zeta", "3")}, 9000));
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         "found " + full,
                         "resolved " + full + " :8443 [192.168.1.20] zeta=1 alpha zeta=2",
                         "resolved " + full + " :8443 [192.168.1.20] zeta=3",
                         "resolved " + full + " :9000 [192.168.1.20] zeta=3",
                     }));
}

TEST_F(Adapter, AnInterfaceThatGoesLeavesTheRestAndAChangedAddressIsReported) {
  answer(AvahiBrowserNew{on(2, kIpv4)});
  answer(AvahiBrowserNew{on(3, kIpv4)});
  answer(found(2, kIpv4, "192.168.1.20"));
  answer(found(3, kIpv4, "192.168.9.9"));
  answer(AvahiBrowserRemove{on(2, kIpv4)});
  // Neither the removal before this nor the failed resolution sends an event.
  answer(AvahiResolveFailed{on(3, kIpv4)});
  answer(found(3, kIpv4, "192.168.9.10"));
  const auto got = drain();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got.back(), "resolved " + full + " :8443 [192.168.9.10]");
}

// A removal is reported only for a name that had been resolved.
TEST_F(Adapter, ANameThatNeverResolvedIsNotReportedRemoved) {
  answer(AvahiBrowserNew{on(2, kIpv4)});
  answer(AvahiBrowserRemove{on(2, kIpv4)});
  EXPECT_EQ(drain(), (std::vector<std::string>{"found " + full}));
}

// A browser failure and the daemon's going both end the search, yet one stop is sent.
TEST_F(Adapter, FailureAndTheDaemonGoingStopTheSearchOnceAndCloseTheChannel) {
  adapter->on_search_started();
  answer(AvahiBrowserFailure{"Timeout reached"});
  adapter->on_daemon_gone();
  answer(AvahiBrowserNew{on(2, kIpv4)});  // after the daemon went: nothing is sent
  EXPECT_EQ(drain(), (std::vector<std::string>{"started _vornmedia._tcp.local.", "stopped _vornmedia._tcp.local."}));
  // Draining cannot tell closed from empty, so the error is read directly.
  auto last = events.try_recv();
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), rt::TryRecvError::Closed);
}

// A dot inside the label would read as a label separator, so it gets a backslash, and so does a
// backslash. In the fourth case the label's last dot becomes "\." and the separator follows it. A
// domain that already ends in a dot gains no second one, and UTF-8 passes unchanged.
TEST(AvahiNames, EscapesTheInstanceLabel) {
  struct NameCase {
    const char* label;
    const char* domain;
    const char* full;
  };
  const NameCase cases[] = {
      {"Den Box", "local", "Den Box._vornmedia._tcp.local."},
      {"Den.Box", "local", "Den\\.Box._vornmedia._tcp.local."},
      {"back\\slash", "local", "back\\\\slash._vornmedia._tcp.local."},
      {"a.b\\c.", "local.", "a\\.b\\\\c\\.._vornmedia._tcp.local."},
      {"Café ünïcode", "local", "Café ünïcode._vornmedia._tcp.local."},
  };
  for (const auto& c : cases) EXPECT_EQ(service_full_name(c.label, "_vornmedia._tcp", c.domain), c.full) << c.label;
}

// The split is at the first equals sign, so "k=a=b" keeps "a=b" as its value.
TEST(AvahiNames, ParsesTxtEntries) {
  EXPECT_EQ(parse_txt_entry("k=v"), (TxtProperty{"k", "v"}));
  EXPECT_EQ(parse_txt_entry("k"), (TxtProperty{"k", std::nullopt}));
  EXPECT_EQ(parse_txt_entry("k="), (TxtProperty{"k", ""}));
  EXPECT_EQ(parse_txt_entry("k=a=b"), (TxtProperty{"k", "a=b"}));
  // The lengths are explicit because the data holds a NUL byte, where a plain C string would end.
  EXPECT_EQ(parse_txt_entry(std::string_view("k=\0\xff", 4)), (TxtProperty{"k", std::string("\0\xff", 2)}));
}

}  // namespace
}  // namespace vorn::beacon::discovery
