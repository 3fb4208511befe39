// Jellyfin LAN discovery: reading the answers, the collection rules, and the
// probe and window against a responder on loopback and in a namespace.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media_client/jellyfin_lan.hpp"
#include "udp_responder.hpp"
#include "vorn/jellyfin/discover.hpp"
#include "vorn/runtime/runtime.hpp"

namespace {

namespace jd = vorn::jellyfin::discover;
using vorn::web_trust_tests::UdpAnswer;
using vorn::web_trust_tests::UdpResponder;
using namespace std::chrono_literals;

// A view, not a copy: the string must outlive the span. Passing a temporary is fine within one
// full expression, as the collector tests do. Bytes pass through unchanged, so a row can hold
// invalid UTF-8.
std::span<const std::uint8_t> datagram_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One row of the table: `what` labels a failure, and an empty `expected` means the datagram must
// be refused.
struct ReplyCase {
  const char* what;
  std::string datagram;
  std::optional<jd::JellyfinLanServer> expected;
};

// The name is optional: missing, empty or null, it becomes "Jellyfin". Id and address must be
// non-empty strings, but nothing is trimmed, so an id of one space counts. Keys match by exact
// case, unknown keys are ignored, and a repeated key or a second JSON value refuses the whole
// datagram.
TEST(JellyfinReply, DatagramsToServers) {
  using S = jd::JellyfinLanServer;
  // `S` lists id, name, address, while the array form of an answer lists address, id, name. A new
  // row has to keep the two orders apart.
  const std::vector<ReplyCase> cases = {
      {"all three", R"({"Name":"Den","Id":"a1","Address":"addr-1"})", S{"a1", "Den", "addr-1"}},
      {"no name", R"({"Id":"a1","Address":"addr-1"})", S{"a1", "Jellyfin", "addr-1"}},
      {"empty name", R"({"Name":"","Id":"a1","Address":"addr-1"})", S{"a1", "Jellyfin", "addr-1"}},
      {"null name", R"({"Name":null,"Id":"a1","Address":"addr-1"})", S{"a1", "Jellyfin", "addr-1"}},
      {"space id kept", R"({"Id":" ","Address":"x"})", S{" ", "Jellyfin", "x"}},
      {"extra key", R"({"Id":"a1","Address":"x","Version":"10.8"})", S{"a1", "Jellyfin", "x"}},
      {"white space around", " \n{\"Id\":\"a1\",\"Address\":\"x\"}\t ", S{"a1", "Jellyfin", "x"}},
      {"array form", R"(["addr-1","a1","Den"])", S{"a1", "Den", "addr-1"}},
      {"no id", R"({"Name":"Den","Address":"addr-1"})", std::nullopt},
      {"empty id", R"({"Id":"","Address":"addr-1"})", std::nullopt},
      {"no address", R"({"Id":"a1","Name":"Den"})", std::nullopt},
      {"empty address", R"({"Id":"a1","Address":""})", std::nullopt},
      {"lower-case keys", R"({"name":"Den","id":"a1","address":"addr-1"})", std::nullopt},
      {"duplicate key", R"({"Id":"a1","Id":"a2","Address":"x"})", std::nullopt},
      {"number id", R"({"Id":1,"Address":"x"})", std::nullopt},
      {"not json", "Who is JellyfinServer?", std::nullopt},
      {"two values", R"({"Id":"a1","Address":"x"} {})", std::nullopt},
      {"short array", R"(["addr-1","a1"])", std::nullopt},
      {"not an object", R"("a1")", std::nullopt},
      {"not utf-8", "{\"Id\":\"\xff\",\"Address\":\"x\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jd::jellyfin_server_from_reply(datagram_of(c.datagram)), c.expected) << c.what;
  }
}

// Checks the reader's error texts by substring, so details around them may vary. The serialised
// server is compared as a whole string, which also pins its lower-case keys and their order,
// unlike the capitalised keys of an answer.
TEST(JellyfinReply, ReaderTexts) {
  auto dup = jd::parse_discovery_reply(R"({"Id":"a","Id":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate field `Id`"), std::string::npos) << dup.error();
  auto short_array = jd::parse_discovery_reply(R"(["a"])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().find("struct DiscoveryReply with 3 elements"), std::string::npos)
      << short_array.error();
  EXPECT_EQ(jd::serialize_jellyfin_lan_server({"a1", "Den", "addr-1"}).dump(),
            R"({"id":"a1","name":"Den","address":"addr-1"})");
}

// A well-formed answer. dump() throws on invalid UTF-8, so broken text has to be written as a raw
// literal instead.
std::string reply(const std::string& id, const std::string& name, const std::string& address = "addr") {
  return nlohmann::json{{"Id", id}, {"Name", name}, {"Address", address}}.dump();
}

// Puts the name first, the way the lists are sorted, and leaves the address out of the comparison.
std::vector<std::pair<std::string, std::string>> names_and_ids(const std::vector<jd::JellyfinLanServer>& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : list) out.emplace_back(s.name, s.id);
  return out;
}

TEST(JellyfinCollector, FirstAnswerPerIdSortedAsBytesAndCapped) {
  jd::ServerCollector c;
  EXPECT_TRUE(c.add(datagram_of(reply("3", "b"))));
  EXPECT_TRUE(c.add(datagram_of(reply("2", "B"))));
  EXPECT_TRUE(c.add(datagram_of(reply("1", "a"))));
  // An id already held is refused, and the earlier name "a" stays; "renamed" must not turn up in
  // the list below.
  EXPECT_FALSE(c.add(datagram_of(reply("1", "renamed"))));
  EXPECT_TRUE(c.add(datagram_of(reply("9", "same"))));
  EXPECT_TRUE(c.add(datagram_of(reply("10", "same"))));
  EXPECT_TRUE(c.add(datagram_of(reply("x", "\xc3\xa9"))));  // é sorts after every ASCII name
  EXPECT_TRUE(c.add(datagram_of(reply("y", "sam"))));
  using P = std::pair<std::string, std::string>;
  // Names compare as bytes: "B" (0x42) comes before "a" (0x61), "sam" before its extension "same",
  // and 0xc3 after all ASCII. Equal names fall back to the id as text, so "10" precedes "9"
  // although "9" was added first.
  EXPECT_EQ(names_and_ids(c.take_sorted()),
            (std::vector<P>{{"B", "2"}, {"a", "1"}, {"b", "3"}, {"sam", "y"}, {"same", "10"}, {"same", "9"},
                            {"\xc3\xa9", "x"}}));

  jd::ServerCollector full;
  // All the names are equal, so the ids decide the order and "id-0" sorts first. It would be gone
  // if later answers pushed out earlier ones.
  for (int i = 0; i < 300; ++i) full.add(datagram_of(reply("id-" + std::to_string(i), "n")));
  const auto kept = full.take_sorted();
  ASSERT_EQ(kept.size(), jd::kMaxServers);
  EXPECT_EQ(kept.front().id, "id-0");  // the first answers are the ones kept
}

// Each test gets a runtime of its own, which TearDown shuts down even after a failed assertion.
class JellyfinLan : public ::testing::Test {
 protected:
  std::shared_ptr<vorn::rt::Runtime> rt_ = vorn::rt::Runtime::create({});
  void TearDown() override { rt_->shutdown(); }

  // Blocks the test's thread until discovery is done. The port comes from the responder, so these
  // tests need no fixed one.
  vorn::Result<std::vector<jd::JellyfinLanServer>, jd::JellyfinError> discover(const UdpResponder& r,
                                                                              std::chrono::milliseconds window) {
    return rt_->block_on(jd::discover_lan({"127.0.0.1", r.port()}, window));
  }
};

// Of seven answers only two count. The second repeats an id, two lack an id or an address, one is
// not JSON, and the last is held back for 900 ms against a window of 500 ms.
TEST_F(JellyfinLan, CollectsTheAnswersWithinTheWindow) {
  UdpResponder responder("127.0.0.1", 0,
                         {{reply("b-id", "Living room", "http://192.168.1.20:8096")},
                          {reply("b-id", "Duplicate")},
                          {R"({"Name":"no id","Address":"x"})"},
                          {R"({"Name":"no address","Id":"q"})"},
                          {R"({"Id":"a-id","Address":"http://192.168.1.21:8096"})"},
                          {"not json at all"},
                          {reply("late", "Late"), 900ms}});
  auto found = discover(responder, 500ms);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(names_and_ids(*found), (std::vector<std::pair<std::string, std::string>>{
                                       {"Jellyfin", "a-id"}, {"Living room", "b-id"}}));
  // Index 1 is "Living room", since "Jellyfin" sorts before it. Its address shows that the first
  // answer for b-id won; the duplicate carried "addr".
  EXPECT_EQ((*found)[1].address, "http://192.168.1.20:8096");
  EXPECT_EQ(responder.probes(), std::vector<std::string>{"Who is JellyfinServer?"});
}

// Silence is a success with no servers, not an error. The single probe also shows that nothing is
// sent again within the window.
TEST_F(JellyfinLan, NobodyAnsweringGivesAnEmptyList) {
  UdpResponder silent("127.0.0.1", 0, {});
  auto found = discover(silent, 300ms);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(silent.probes().size(), 1u);
}

TEST_F(JellyfinLan, AFloodKeepsTheFirst256) {
  std::vector<UdpAnswer> flood;
  // Numbering from 1000 gives all ids four digits, so text order equals sending order and the
  // first 256 run from flood-1000 to flood-1255. The 2 ms pauses fall on 19 of the 300 answers, 38
  // ms in all, far inside the 1500 ms window.
  for (int i = 0; i < 300; ++i) {
    // A short pause every few answers keeps the loopback queue from dropping any.
    flood.push_back({reply("flood-" + std::to_string(1000 + i), "F"), i % 16 == 0 ? 2ms : 0ms});
  }
  UdpResponder responder("127.0.0.1", 0, std::move(flood));
  auto found = discover(responder, 1500ms);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), jd::kMaxServers);
  EXPECT_EQ(found->front().id, "flood-1000");
  EXPECT_EQ(found->back().id, "flood-1255");
}

// A destination that cannot be parsed comes back as an error result, not an exception. Only the
// prefix is compared, not the reason after it.
TEST_F(JellyfinLan, ABadDestinationFailsWithTheDisplayText) {
  auto r = rt_->block_on(jd::discover_lan({"not-an-address", 7359}, 100ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Jellyfin LAN discovery failed: ")) << r.error().message();
}

TEST_F(JellyfinLan, TheCommandSendsNothingWhileTurnedOff) {
  vorn::jellyfin_lan::set_lan_discovery_enabled(false);
  auto r = rt_->block_on(vorn::jellyfin_lan::discover_jellyfin_lan());
  // The switch is global, so it is turned on again before the assertions: a failing ASSERT returns
  // at once and would leave discovery off for later tests.
  vorn::jellyfin_lan::set_lan_discovery_enabled(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Jellyfin LAN discovery failed: LAN discovery is turned off");
}

// Runs `script` in a network namespace of its own (only loopback, brought up
// first); its output, or none when namespaces cannot be made here.
std::optional<std::string> run_in_own_namespace(const std::string& script) {
  // A trial run with `true` tells a machine that cannot make namespaces, where the tests skip,
  // from a script that fails, whose output is compared.
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) return std::nullopt;
  // The script sits inside single quotes and so must not contain any itself. The outer 2>&1 also
  // catches messages from unshare and ip, which then show up in the compared output.
  const std::string cmd = "unshare -n sh -c 'ip link set lo up && " + script + "' 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  ::pclose(pipe);
  return out;
}

TEST(JellyfinLanNamespace, BroadcastWithoutARouteIsUnreachable) {
  auto out = run_in_own_namespace(std::string("exec ") + VORN_LAN_PROBE);
  if (!out) GTEST_SKIP() << "network namespaces cannot be made here (needs root and unshare)";
  EXPECT_EQ(*out, "error Jellyfin LAN discovery failed: Network is unreachable\n");
}

// The added route leads the broadcast address to loopback, where the probe program's own responder
// can hear it. The namespace also keeps port 7359 free of whatever the host runs there.
TEST(JellyfinLanNamespace, BroadcastRouteReachesAResponderOn7359) {
  auto out = run_in_own_namespace("ip route add broadcast 255.255.255.255 dev lo table local && exec " +
                                  std::string(VORN_LAN_PROBE) + " --responder");
  if (!out) GTEST_SKIP() << "network namespaces cannot be made here (needs root and unshare)";
  EXPECT_EQ(*out,
            "servers [{\"id\":\"ns-1\",\"name\":\"Basement\",\"address\":\"http://127.0.0.2:8096\"}]\n"
            "probes 1 22\n");
}

}  // namespace
