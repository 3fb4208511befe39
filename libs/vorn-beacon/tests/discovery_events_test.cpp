// Discovery events as the interface receives them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "beacon_test_support.hpp"
#include "vorn/shell/headless/headless.hpp"
#include "media_client/discovery_events.hpp"

namespace vorn::vorn_client_commands {
namespace {

using client::discovery::DiscoveredServer;
using client::discovery::DiscoveryEvent;

// Sends one event of each kind through the emitter bound to a headless app, and a second
// Discovered whose name cannot be written as JSON. The app records what it is asked to emit, and
// the test compares that record, in sending order, with a table of event names and JSON text. The
// log recorder exists before the first event so that the removal's trace line can be counted at
// the end.
TEST(DiscoveryEvents, EachEventBecomesItsInterfaceEvent) {
  beacon::testing::LogRecorder logs;
  auto app = shell::HeadlessApp::build(shell::AppBuilder{}, shell::AppContext{});
  ASSERT_TRUE(app) << app.error();
  auto emit = discovery_event_emitter(**app);
  const DiscoveredServer s{"srv", "Den._vornmedia._tcp.local.", "192.168.1.2", 8443, 1700000000,
                           std::nullopt, "u", std::nullopt, false, true};
  // The byte 0xff never occurs in valid UTF-8, so this server has no JSON form; its event is still
  // expected, with the payload null.
  DiscoveredServer unwritable = s;
  unwritable.name = "bad\xff";
  emit(DiscoveryEvent{DiscoveryEvent::Started{}});
  emit(DiscoveryEvent{DiscoveryEvent::Discovered{s}});
  emit(DiscoveryEvent{DiscoveryEvent::Discovered{unwritable}});
  emit(DiscoveryEvent{DiscoveryEvent::Removed{"srv", "Den._vornmedia._tcp.local."}});
  emit(DiscoveryEvent{DiscoveryEvent::Stopped{}});

  const auto got = (*app)->emitted();
  // Must stop the test on a mismatch, as the loop below indexes the five expected rows by the
  // position in got.
  ASSERT_EQ(got.size(), 5u);
  const std::pair<const char*, const char*> expected[] = {
      {"vorn:discovery_started", "{}"},
      {"vorn:server_discovered",
       R"({"id":"srv","name":"Den._vornmedia._tcp.local.","host":"192.168.1.2","port":8443,"discovered_at":1700000000,)"
       R"("user_name":null,"user_picture_url":"u","user_initials":null,"tls":false,"pairing_required":true})"},
      {"vorn:server_discovered", "null"},
      {"vorn:server_removed", R"({"id":"srv","name":"Den._vornmedia._tcp.local."})"},
      {"vorn:discovery_stopped", "{}"},
  };
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_FALSE(got[i].window) << i;
    EXPECT_EQ(got[i].event, expected[i].first) << i;
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(got[i].payload.dump(), expected[i].second) << i;
  }
  EXPECT_EQ(logs.count(log::Level::Warn, "Vorn::vorn_client_commands",
                       "[trace] mDNS ServerRemoved id=srv name=Den._vornmedia._tcp.local. — emitting vorn:server_removed"),
            1);
}

}  // namespace
}  // namespace vorn::vorn_client_commands
