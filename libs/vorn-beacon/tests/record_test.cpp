// Record building from resolved services: address choice, TXT reading, JSON form.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "beacon_test_support.hpp"

namespace vorn::beacon::discovery {
namespace {

using testing::kBeaconTarget;
using testing::LogRecorder;
using testing::resolved;
using testing::txt;
using testing::txt_key_only;

// The value holds a single backslash, "Den\.Box", where the dot is escaped because it belongs to
// the instance name and does not separate labels. Records must carry this text unchanged as their
// name, and as their id when no server_id is given.
constexpr const char* kFull = "Den\\.Box._vornmedia._tcp.local.";

// An empty host means that no record may be built at all, not a record with an empty host.
struct AddressCase {
  const char* what;
  std::vector<std::string> addresses;
  std::optional<std::string> host;
};

TEST(RecordBuilding, ChoosesTheFirstLanAddressElseTheFirstVirtualOne) {
  const AddressCase cases[] = {
      {"LAN beats a VM network listed first", {"10.0.2.15", "192.168.1.20"}, "192.168.1.20"},
      {"a VM network alone is the fallback", {"10.0.2.15"}, "10.0.2.15"},
      {"loopback and IPv6 only", {"127.0.0.1", "fe80::1"}, std::nullopt},
      {"nothing at all", {}, std::nullopt},
      {"first LAN address wins", {"192.168.1.20", "192.168.1.21"}, "192.168.1.20"},
      {"first fallback wins", {"10.211.55.3", "192.168.122.10"}, "10.211.55.3"},
      {"unparsable text is skipped", {"not-an-address", "999.1.1.1", "10.0.3.1"}, "10.0.3.1"},
      {"neighbours of the VM networks are LAN: 172.18", {"172.17.0.2", "172.18.0.2"}, "172.18.0.2"},
      {"neighbours of the VM networks are LAN: 192.168.65", {"192.168.64.3", "192.168.65.1"}, "192.168.65.1"},
      {"neighbours of the VM networks are LAN: 10.37.130", {"10.37.129.4", "10.37.130.1"}, "10.37.130.1"},
      {"IPv6 before a LAN address", {"2001:db8::5", "fe80::1%2", "192.168.7.7"}, "192.168.7.7"},
      {"127.x is loopback beyond 127.0.0.1", {"127.1.2.3", "10.211.0.1"}, "10.211.0.1"},
  };
  for (const auto& c : cases) {
    // A recorder for each row, made before the build: several rows log the same warning text, and
    // each expects a count of exactly 0 or 1.
    LogRecorder logs;
    auto record = build_discovered_server(resolved(kFull, c.addresses));
    // Must be an ASSERT: the branch below dereferences both optionals after testing only the
    // record.
    ASSERT_EQ(record.has_value(), c.host.has_value()) << c.what;
    if (record) {
      EXPECT_EQ(record->host, *c.host) << c.what;
      EXPECT_EQ(logs.count(log::Level::Warn, kBeaconTarget, std::string("⚠️ No suitable address found for server: ") + kFull), 0);
    } else {
      EXPECT_EQ(logs.count(log::Level::Warn, kBeaconTarget, std::string("⚠️ No suitable address found for server: ") + kFull), 1)
          << c.what;
    }
  }
}

TEST(RecordBuilding, LogsEachAddressDecision) {
  LogRecorder logs;
  (void)build_discovered_server(resolved(kFull, {"fe80::1", "127.0.0.1", "10.0.2.15", "192.168.1.20", "bogus"}));
  // The whole list is compared, so order counts and "bogus" must add no line. The fallback is
  // logged when it is met, even though the later LAN address is the one chosen.
  const std::vector<std::string> expected = {
      "🔍 Skipping IPv6 address: fe80::1",
      "🔍 Skipping loopback address: 127.0.0.1",
      "🔍 Found VM/container network address (fallback): 10.0.2.15",
      "🔍 Found preferred LAN address: 192.168.1.20",
  };
  EXPECT_EQ(logs.messages(kBeaconTarget), expected);
}

TEST(RecordBuilding, ReadsTheTxtProperties) {
  struct TxtCase {
    const char* what;
    std::vector<TxtProperty> txt;
    std::string id;
    // Absent and empty differ: nullopt means the key never came, "" means it came without a
    // readable value.
    std::optional<std::string> user_name;
    bool tls;
    bool pairing_required;
  };
  // In the row with "caf\xe9", the byte E9 opens a three-byte UTF-8 sequence that nothing follows,
  // so the whole value is dropped, not just its last byte.
  const TxtCase cases[] = {
      {"no TXT: id is the full name", {}, kFull, std::nullopt, false, false},
      {"server_id and https", {txt("server_id", "srv-1"), txt("protocol", "https")}, "srv-1", std::nullopt, true, false},
      {"protocol HTTPS is not https", {txt("protocol", "HTTPS")}, kFull, std::nullopt, false, false},
      {"protocol http", {txt("protocol", "http")}, kFull, std::nullopt, false, false},
      {"pairing_required true", {txt("pairing_required", "true")}, kFull, std::nullopt, false, true},
      {"pairing_required TRUE", {txt("pairing_required", "TRUE")}, kFull, std::nullopt, false, false},
      {"pairing_required 1", {txt("pairing_required", "1")}, kFull, std::nullopt, false, false},
      {"a key without a value is empty text", {txt_key_only("user_name")}, kFull, "", false, false},
      {"a value that is not UTF-8 is empty text", {txt("user_name", "caf\xe9")}, kFull, "", false, false},
      {"the first of duplicate keys wins", {txt("server_id", "a"), txt("server_id", "b"), txt("user_name", "Ann"),
                                             txt("user_name", "Bob")}, "a", "Ann", false, false},
      {"keys are case-sensitive", {txt("Server_ID", "x"), txt("USER_NAME", "Y")}, kFull, std::nullopt, false, false},
      {"a key-only server_id gives an empty id", {txt_key_only("server_id")}, "", std::nullopt, false, false},
      {"a value may hold '='", {txt("user_name", "a=b")}, kFull, "a=b", false, false},
  };
  for (const auto& c : cases) {
    // The one LAN address is fixed so that a record is built for every row and only the TXT data
    // varies.
    auto record = build_discovered_server(resolved(kFull, {"192.168.1.20"}, c.txt));
    ASSERT_TRUE(record) << c.what;
    EXPECT_EQ(record->id, c.id) << c.what;
    EXPECT_EQ(record->name, kFull) << c.what;
    EXPECT_EQ(record->user_name, c.user_name) << c.what;
    EXPECT_EQ(record->tls, c.tls) << c.what;
    EXPECT_EQ(record->pairing_required, c.pairing_required) << c.what;
  }
}

TEST(RecordBuilding, FillsPortTimeAndUserFields) {
  // Both bounds are cut to whole seconds like the record's time, so equality must be allowed at
  // either end.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto record = build_discovered_server(resolved(
      kFull, {"192.168.1.20"},
      {txt("user_picture_url", "http://x/p.png"), txt("user_initials", "AB"), txt("user_name", "Ann")}, 32400));
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->port, 32400);
  EXPECT_GE(record->discovered_at, before);
  EXPECT_LE(record->discovered_at, after);
  // Comparing an optional with plain text is false when it is empty, so these lines also prove
  // that the fields are present.
  EXPECT_EQ(record->user_picture_url, "http://x/p.png");
  EXPECT_EQ(record->user_initials, "AB");
  EXPECT_EQ(record->user_name, "Ann");
}

TEST(RecordJson, WritesEveryKeyInOrderWithNullsForAbsentText) {
  // Initialised by position: reordering the struct's members would shift these values.
  DiscoveredServer s{"srv-1", kFull, "192.168.1.20", 8443, 1700000000, "Ann", std::nullopt, std::nullopt, true, false};
  // The dumped text is compared, not the parsed value, because only the text shows key order. In
  // the raw string the two backslashes are literal: JSON's escape for the single one in the name.
  EXPECT_EQ(to_json(s).dump(),
            R"({"id":"srv-1","name":"Den\\.Box._vornmedia._tcp.local.","host":"192.168.1.20","port":8443,)"
            R"("discovered_at":1700000000,"user_name":"Ann","user_picture_url":null,"user_initials":null,)"
            R"("tls":true,"pairing_required":false})");
  auto serialized = serialize_discovered_server(s);
  ASSERT_TRUE(serialized);
  EXPECT_EQ(*serialized, to_json(s));
  // Empty text must stay "" and only an absent value becomes null.
  s.user_name = "";
  EXPECT_EQ(to_json(s)["user_name"], "");
}

TEST(RecordJson, AFullNameThatIsNotUtf8CannotBeWritten) {
  // The byte FF never occurs in UTF-8. The JSON library's dump throws on such text by default, but
  // here the failure must come back in the result, since an escaping exception would fail the
  // test.
  DiscoveredServer s{"id", "bad\xff._vornmedia._tcp.local.", "192.168.1.20", 1, 0, {}, {}, {}, false, false};
  EXPECT_FALSE(serialize_discovered_server(s));
}

}  // namespace
}  // namespace vorn::beacon::discovery
