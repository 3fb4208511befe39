/*
 * Tests the loop hook against a headless application in three states: no host registered, a host
 * whose channel is read by the test, and a host whose receiver is gone. The test plays the host
 * itself by managing a PlayerHostHandle and keeping the receiving end.
 */
#include <vorn/native_player/hooks.hpp>

#include <vorn/shell/headless/headless.hpp>

#include <gtest/gtest.h>

#include <memory>

using namespace vorn;
using namespace vorn::native_player;
using playback_queue::Repeat;

namespace {

std::unique_ptr<shell::HeadlessApp> make_player_app() {
  shell::AppBuilder builder;
  shell::AppContext context;
  context.identifier = "vorn.test";
  auto app = shell::HeadlessApp::build(std::move(builder), std::move(context));
  EXPECT_TRUE(app) << app.error();
  return std::move(*app);
}

}  // namespace

TEST(NativePlayerHooks, WithoutAHostNothingHappens) {
  auto app = make_player_app();
  for (Repeat r : {Repeat::Off, Repeat::All, Repeat::One}) sync_player_loop(*app, r);
  EXPECT_FALSE(app->try_state<PlayerHostHandle>());
  EXPECT_TRUE(app->emitted().empty());
}

TEST(NativePlayerHooks, ARegisteredHostGetsTheLoopFlagPerCall) {
  auto app = make_player_app();
  // Unbounded, so all five sends can queue up before the test reads any of them on the same
  // thread.
  auto [tx, rx] = rt::mpsc<PlayerHostCommand>(rt::kUnbounded);
  ASSERT_TRUE(app->manage(std::make_shared<PlayerHostHandle>(PlayerHostHandle{tx})));
  for (Repeat r : {Repeat::One, Repeat::Off, Repeat::All, Repeat::One, Repeat::One}) sync_player_loop(*app, r);
  for (bool expected : {true, false, false, true, true}) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, PlayerHostCommand(SetLoop{expected}));
  }
  // Five calls give exactly five messages: the repeated One at the end is sent again, not merged.
  EXPECT_FALSE(rx.try_recv());
}

TEST(NativePlayerHooks, AClosedHostChannelIsReportedAndOtherwiseHarmless) {
  auto app = make_player_app();
  auto [tx, rx] = rt::mpsc<PlayerHostCommand>(rt::kUnbounded);
  // Kept here as well as managed, so the test can send directly and see the error that
  // sync_player_loop discards.
  auto handle = std::make_shared<PlayerHostHandle>(PlayerHostHandle{tx});
  ASSERT_TRUE(app->manage(handle));
  { auto gone = std::move(rx); }
  // The receiver was destroyed with the block above, so this send has nobody left to reach.
  auto r = send_to_player_host(*handle, SetLoop{true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), NativePlayerError::Kind::HostFailure);
  EXPECT_EQ(r.error().text(), "playback host: host actor stopped");
  sync_player_loop(*app, Repeat::One);  // discarded
  EXPECT_EQ(NativePlayerError::not_available().text(), "native player is not available on this platform");
  EXPECT_EQ(NativePlayerError::shell("window gone").text(), "window gone");
}
