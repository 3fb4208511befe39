// A server that vanishes without closing: the fake server in one network
// namespace, the session's listener (in this test program, run again inside
// a second namespace) in the other, joined by a veth pair. Deleting the pair
// tells neither side anything (no FIN, no RST); only the event stream's TCP
// keep-alive finds the connection dead, so the listener reports
// "disconnected" and its reconnect loop connects again once the link is back.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "client_test_support.hpp"
#include "kept_runtime.hpp"
#include "netns_support.hpp"
#include "vorn/runtime/limits.hpp"
#include "vorn/runtime/runtime.hpp"

namespace vorn::client_tests {
namespace {

using beacon::testing::Child;
using beacon::testing::NetnsPair;

constexpr const char* kLostPeerServerVar = "VORN_LOST_PEER_SERVER";
constexpr const char* kLostPeerConnTarget = "vorn_client::connection";

void tell_outer(const std::string& line) { std::cout << line << std::endl; }

// The listener's side, inside the client's namespace: told "cut" and
// "restored" on standard input by the outer test, it answers "@connected",
// "@disconnected" and "@reconnected" on standard output.
TEST(LostPeerInner, TheListenerNoticesALostPeerAndReconnects) {
  const char* server = std::getenv(kLostPeerServerVar);
  if (!server) GTEST_SKIP() << "run by LostPeer inside its network namespace";
  const std::string address(server, std::strchr(server, ':'));
  const auto port = static_cast<std::uint16_t>(std::stoul(std::strchr(server, ':') + 1));
  // Probes after 1 s of silence, one a second: a dead peer shows within 1 + 4 s.
  rt::ScopedLimitOverride idle{client::kKeepAliveIdle, std::chrono::milliseconds(1000)};
  rt::ScopedLimitOverride interval{client::kKeepAliveInterval, std::chrono::milliseconds(1000)};
  rt::ScopedLimitOverride reconnect{client::kReconnectDelay, std::chrono::milliseconds(200)};
  testing::LogCapture log;
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  {
    client::VornClient vorn_client = client::VornClient::create();
    vorn_client.set_runtime(runtime);
    auto made = vorn_client.new_connection(address, port, {});
    ASSERT_TRUE(made) << made.error();
    auto events = made->manager().subscribe_events();
    auto connected_count = [&] { return log.find(kLostPeerConnTarget, log::Level::Info, "WebSocket connected to").size(); };
    ASSERT_TRUE(wait_until([&] { return connected_count() == 1; }, 30s));
    tell_outer("@connected");
    std::string line;
    ASSERT_TRUE(std::getline(std::cin, line) && line == "cut") << line;
    bool disconnected = false;
    for (auto until = std::chrono::steady_clock::now() + 40s; !disconnected && std::chrono::steady_clock::now() < until;) {
      auto e = events.try_recv();
      if (e && std::holds_alternative<client::Disconnected>(*e)) disconnected = true;
      else std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(disconnected) << "the lost connection was never noticed";
    tell_outer("@disconnected");
    ASSERT_TRUE(std::getline(std::cin, line) && line == "restored") << line;
    ASSERT_TRUE(wait_until([&] { return connected_count() == 2; }, 40s)) << "no reconnection after the link came back";
    tell_outer("@reconnected");
  }
  retire_runtime(std::move(runtime));
}

TEST(LostPeer, AServerWhoseLinkIsCutIsNoticedAndReachedAgain) {
  if (std::getenv(kLostPeerServerVar)) GTEST_SKIP() << "the inner run";
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string server_program = std::filesystem::path(VORN_FAKE_MEDIA_SERVER_PROGRAM).string();
  auto server = Child::start_in((*pair)->ns_a(),
                                {server_program, "--address", NetnsPair::kAddressA, "--non-loopback"});
  ASSERT_TRUE(server) << server.error();
  const auto listening = (*server)->read_until("listening at http://", 20s);
  ASSERT_TRUE(listening) << "the fake server did not start";
  const std::string port = listening->substr(listening->rfind(':') + 1);
  auto client = Child::start_in((*pair)->ns_b(),
                                {self, "--gtest_filter=LostPeerInner.*"},
                                {{kLostPeerServerVar, std::string(NetnsPair::kAddressA) + ":" + port}});
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE((*client)->read_until("@connected", 40s)) << "the listener never connected";
  ASSERT_TRUE((*pair)->cut_link());
  (*client)->write_line("cut");
  const auto noticed = (*client)->read_until("@disconnected", 60s);
  ASSERT_TRUE(noticed) << "the lost peer was not noticed";
  ASSERT_TRUE((*pair)->restore_link());
  (*client)->write_line("restored");
  EXPECT_TRUE((*client)->read_until("@reconnected", 60s)) << "the listener did not connect again";
  EXPECT_TRUE((*client)->read_until("[  PASSED  ] 1 test", 20s));
  (*client)->close_input();
  EXPECT_EQ((*client)->wait(20s), 0);
}

}  // namespace
}  // namespace vorn::client_tests
