// Run by the watchdog's test with a limit of one second: its one test
// outlasts the limit, as a hung test would, then passes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// A function of its own, so that its name is on the stack gdb prints.
[[gnu::noinline]] void probe_waits_like_a_hung_test() {
  std::this_thread::sleep_for(std::chrono::seconds(4));
}

TEST(WatchdogProbe, OutlastsTheLimit) { probe_waits_like_a_hung_test(); }

}  // namespace
