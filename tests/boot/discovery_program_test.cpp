// The `vorn` program finding a media server on the local network: the fake
// media server and a python3-zeroconf announcement of it in one network
// namespace, the program (embedded mDNS core, the system daemon out of
// reach) in another, joined by a veth pair; the servers panel lists the
// server it discovered, and pairing with it from there reaches the server.
//
// The program side runs as this same test program inside the second
// namespace (DiscoveryProgramInner, whose display and session bus, as every
// test process's own, are started there, in the program's namespace); the
// outer test makes the namespaces, runs the server side and reads the
// server's log.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "netns_support.hpp"
#include "tests/boot/boot_support.hpp"
#include "tests/boot/page_driver.hpp"
#include "tests/boot/program_support.hpp"

namespace vorn::boot_test {
namespace {

using namespace std::chrono_literals;
using beacon::testing::Child;
using beacon::testing::NetnsPair;

constexpr const char* kNsProgramServerVar = "VORN_NS_PROGRAM_SERVER";
constexpr const char* kNsProgramCodeVar = "VORN_NS_PROGRAM_CODE";
constexpr const char* kNsProgramFakeName = "Fake Den";
constexpr const char* kNsProgramFakeCode = "482913";

TEST(DiscoveryProgramInner, PairsFromTheServersPanelWithTheServerItDiscovered) {
  const char* server = std::getenv(kNsProgramServerVar);
  const char* code = std::getenv(kNsProgramCodeVar);
  if (!server || !code) GTEST_SKIP() << "run by DiscoveryProgram inside its network namespace";
  TempDir home;
  const Program p = start_vorn(home.path(),
                               {"VORN_LAN_DISCOVERY=on", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vorn-test-bus"},
                               "ns-discovery");
  ASSERT_TRUE(wait_for_text(p, p.out, kReadyLine)) << slurp_file(p.out);
  PageDriver page(p.pid);
  ASSERT_TRUE(page.wait_for_page()) << slurp_file(p.out);

  // The discovered server's row: its full name, and "Use" fills the form.
  bool chosen = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !chosen && std::chrono::steady_clock::now() < until;) {
    chosen = page.press_in_row(server, "Use");
    if (!chosen) std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(chosen) << slurp_file(p.out);
  ProgramWindow window(p.pid);
  ASSERT_TRUE(window.found());
  ASSERT_TRUE(page.set_named_field("Pairing code", code, window.id()));
  ASSERT_TRUE(page.press("Pair"));
  bool paired = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !paired && std::chrono::steady_clock::now() < until;) {
    paired = page.shows(std::string("Paired with ") + kNsProgramFakeName);
    if (!paired) std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(paired) << slurp_file(p.out);

  window.request_close();
  const auto status = wait_for_end(p, 30s);
  ASSERT_TRUE(status.has_value()) << slurp_file(p.out);
}

TEST(DiscoveryProgram, PairingTheServerThePageDiscoveredReachesItAcrossNamespaces) {
  if (std::getenv(kNsProgramServerVar)) GTEST_SKIP() << "the inner run";
  const char* display = std::getenv("DISPLAY");
  if (!display) GTEST_SKIP() << "needs the test display";
  // Under ctest's 300 s, with room for the three children's ends (up to 6 s
  // each): a test that runs out of it still fails with the inner run's output.
  const beacon::testing::Deadline deadline(260s);
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();

  auto fake = Child::start_in((*pair)->ns_a(), {FAKE_MEDIA_SERVER, "--address", NetnsPair::kAddressA, "--non-loopback",
                                                "--tls", "--code", kNsProgramFakeCode, "--name", kNsProgramFakeName, "--id", "fake-den"});
  ASSERT_TRUE(fake) << fake.error();
  const auto listening = (*fake)->read_until("listening at", deadline.left());
  ASSERT_TRUE(listening) << "the fake media server did not start";
  const int port = std::stoi(listening->substr(listening->rfind(':') + 1));

  const std::string scripts = std::string(VORN_SOURCE_DIR) + "/libs/vorn-beacon/tests";
  auto responder =
      Child::start_in((*pair)->ns_a(), {"/usr/bin/python3", scripts + "/mdns_responder.py", NetnsPair::kAddressA});
  ASSERT_TRUE(responder) << responder.error();
  ASSERT_TRUE((*responder)->read_until("ready", deadline.left()));
  const nlohmann::json announce = {{"op", "register"},
                                   {"name", kNsProgramFakeName},
                                   {"port", port},
                                   {"txt", {"server_id=fake-den", "protocol=https", "pairing_required=true"}}};
  (*responder)->write_line(announce.dump());
  ASSERT_TRUE((*responder)->read_until("registered", deadline.left()));

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto inner = Child::start_in((*pair)->ns_b(), {self, "--gtest_filter=DiscoveryProgramInner.*"},
                               {{kNsProgramServerVar, std::string(kNsProgramFakeName) + "._vornmedia._tcp.local."},
                                {kNsProgramCodeVar, kNsProgramFakeCode}});
  ASSERT_TRUE(inner) << inner.error();
  std::string inner_output;
  // Until its output ends (the inner run's own waits add up to minutes).
  while (auto line = (*inner)->read_line(deadline.left())) inner_output += *line + "\n";
  const auto status = (*inner)->wait(10s);
  ASSERT_TRUE(status.has_value()) << inner_output;
  EXPECT_EQ(*status, 0) << inner_output;
  EXPECT_NE(inner_output.find("[  PASSED  ] 1 test"), std::string::npos) << inner_output;

  // The server's log: the pairing with its code, then the checks of the
  // paired session.
  std::string server_log;
  while (auto line = (*fake)->read_line(2s)) server_log += *line + "\n";
  EXPECT_NE(server_log.find("request: POST /api/pair/complete"), std::string::npos) << server_log;
  EXPECT_NE(server_log.find(kNsProgramFakeCode), std::string::npos) << server_log;
  EXPECT_NE(server_log.find("request: GET /api/info"), std::string::npos) << server_log;
}

}  // namespace
}  // namespace vorn::boot_test
