// The embedded mDNS core finds a python3-zeroconf responder across two
// network namespaces joined by a veth pair (multicast never leaves them).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "netns_support.hpp"

namespace vorn::beacon::testing {
namespace {

using namespace std::chrono_literals;

const std::string kScripts = VORN_BEACON_TEST_SOURCE_DIR;
// The system daemon is out of reach: no namespace isolates it, so the probe
// is pointed at a bus that does not exist and must use the embedded core.
const std::map<std::string, std::string> kNoSystemBus = {
    {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vorn-test-bus"}};

nlohmann::json parse(const std::optional<std::string>& line) {
  if (!line) return nullptr;
  return nlohmann::json::parse(*line, nullptr, false);
}

TEST(NamespaceDiscovery, TheEmbeddedCoreFindsAndLosesAResponderOnTheOtherSide) {
  // Under ctest's 300 s, with room for the three children's ends (up to 6 s each).
  const Deadline deadline(240s);
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();

  // Another mDNS stack already holds port 5353 on the browsing side: the
  // embedded core must share it.
  auto other = Child::start_in((*pair)->ns_b(), {"/usr/bin/python3", kScripts + "/mdns_browser.py", NetnsPair::kAddressB});
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE((*other)->read_until("ready", deadline.left())) << "python3-zeroconf browser did not start";

  auto probe = Child::start_in((*pair)->ns_b(), {beacon_test_dir() + "/vorn_mdns_probe"}, kNoSystemBus);
  ASSERT_TRUE(probe) << probe.error();
  // "started" comes from the browse task and may be printed before "ready".
  nlohmann::json ready;
  bool started = false;
  while (!ready.is_object() || !started) {
    const auto line = parse((*probe)->read_line(deadline.left()));
    ASSERT_TRUE(line.is_object()) << "the probe did not start";
    if (line["op"] == "ready") ready = line;
    if (line["op"] == "started") started = true;
  }
  EXPECT_EQ(ready["daemon"], "embedded");

  auto responder = Child::start_in((*pair)->ns_a(), {"/usr/bin/python3", kScripts + "/mdns_responder.py", NetnsPair::kAddressA});
  ASSERT_TRUE(responder) << responder.error();
  ASSERT_TRUE((*responder)->read_until("ready", deadline.left()));
  // TXT in this order on the wire: duplicate keys (the first wins), a key
  // without value, a value that is not UTF-8.
  const nlohmann::json announce = {
      {"op", "register"}, {"name", "Den Box ü"}, {"port", 8443},
      {"txt", {"server_id=first", "server_id=second", "user_name", "user_initials=\\xff\\xfe", "protocol=https",
               "pairing_required=true", "user_picture_url=http://x/p.png"}}};
  (*responder)->write_line(announce.dump());
  ASSERT_TRUE((*responder)->read_until("registered", deadline.left()));

  const auto found = parse((*probe)->read_until("\"discovered\"", deadline.left()));
  ASSERT_TRUE(found.is_object()) << "no server discovered across the namespaces";
  const auto& s = found["server"];
  EXPECT_EQ(s["id"], "first");
  EXPECT_EQ(s["name"], "Den Box ü._vornmedia._tcp.local.");
  EXPECT_EQ(s["host"], NetnsPair::kAddressA);
  EXPECT_EQ(s["port"], 8443);
  EXPECT_EQ(s["user_name"], "");
  EXPECT_EQ(s["user_initials"], "");
  EXPECT_EQ(s["user_picture_url"], "http://x/p.png");
  EXPECT_EQ(s["tls"], true);
  EXPECT_EQ(s["pairing_required"], true);

  (*responder)->write_line(R"({"op":"unregister","name":"Den Box ü"})");
  const auto removed = parse((*probe)->read_until("\"removed\"", deadline.left()));
  ASSERT_TRUE(removed.is_object()) << "the goodbye was not seen";
  EXPECT_EQ(removed["id"], "first");
  EXPECT_EQ(removed["name"], "Den Box ü._vornmedia._tcp.local.");

  (*probe)->close_input();
  EXPECT_EQ((*probe)->wait(deadline.left()), 0);
}

}  // namespace
}  // namespace vorn::beacon::testing
