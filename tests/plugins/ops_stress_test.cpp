// Eight callers invoke one plugin while another thread reloads, unloads,
// loads and rolls it back, for a fixed number of rounds (run under the
// thread and address sanitizers): no crash, no deadlock, and the in-flight
// count comes back to 0 at the end.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <vorn/runtime/limits.hpp>

#include "plugin_host/lifecycle/rollback.hpp"
#include "plugin_host/lifecycle/unload_entry.hpp"
#include "tests/plugins/ops_fixture.hpp"

namespace vorn::plugins::commands {
namespace {

namespace fs = std::filesystem;
using plugin_api::JsonValue;

class OpsStressTest : public test::PluginOpsFixture {};

TEST_F(OpsStressTest, CallersDuringReloadUnloadAndRollback) {
  rt::ScopedLimitOverride drain(rt::kDrainTimeout, std::chrono::milliseconds(2000));
  install("versioned", "versioned-v2", "2.0.0", "versioned-v1");
  load("versioned");
  const fs::path dir = plugin_dir("versioned");

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      const char* commands[] = {"echo", "async_echo", "inline_echo", "version"};
      for (int i = 0; !stop.load(); ++i) {
        auto reply = invoke("versioned", commands[(t + i) % 4], JsonValue{{"i", i}});
        if (reply) answered.fetch_add(1);
      }
    });
  }

  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    auto reloaded = rt.run(lifecycle::reload_plugin_entry(reg, "versioned", *root, app));
    EXPECT_TRUE(reloaded) << reloaded.error();
    auto unloaded = rt.run(lifecycle::unload_plugin_entry(reg, "versioned", app));
    EXPECT_TRUE(unloaded) << unloaded.error();
    auto loaded_again = rt.run(lifecycle::load_plugin_entry(reg, "versioned", dir, *root, app));
    EXPECT_TRUE(loaded_again) << loaded_again.error();
    // Re-seed the previous payload, then roll back onto it.
    fs::create_directories(dir / ".previous");
    fs::copy_file(test::variant(round % 2 == 0 ? "versioned-v1" : "versioned-v2"), dir / ".previous" / "plugin.so",
                  fs::copy_options::overwrite_existing);
    auto rolled = rt.run(lifecycle::rollback_plugin_to_previous("versioned", dir, store, reg, app, false));
    EXPECT_TRUE(rolled) << rolled.error();
  }
  stop.store(true);
  for (auto& c : callers) c.join();

  EXPECT_GT(answered.load(), 0);
  EXPECT_TRUE(loaded("versioned"));
  // An asynchronous command's answer reaches its caller just before the task
  // that ran it lets go of the plugin's future, and with it of its count.
  EXPECT_TRUE(test::wait_for([&] { return in_flight("versioned") == 0; })) << in_flight("versioned");
  auto guard = rt.run(reg->lock());
  EXPECT_FALSE(guard->is_parked("versioned"));
}

}  // namespace
}  // namespace vorn::plugins::commands
