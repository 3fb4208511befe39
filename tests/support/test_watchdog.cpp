// A watchdog in every test program: when one test runs for longer than
// VORN_TEST_WATCHDOG_SECONDS (default 240, under ctest's 300 s timeout), it
// prints the stacks of all the process's threads, taken by gdb, to stderr.
// A hang that shows up once in a thousand runs is then seen where it hangs,
// instead of as a bare timeout.
//
// Linked into each test program as an object of its own (vorn_add_test): it
// registers itself with GoogleTest before main, and starts its thread only
// when the tests start (listing them starts none).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "stacks.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kDefaultLimit{240};

std::chrono::seconds limit_from_environment() {
  const char* text = std::getenv("VORN_TEST_WATCHDOG_SECONDS");
  if (!text || !*text) return kDefaultLimit;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (*end != '\0' || n <= 0) {
    std::fprintf(stderr, "test watchdog: VORN_TEST_WATCHDOG_SECONDS=\"%s\" is not a number of seconds; using %lld\n",
                 text, static_cast<long long>(kDefaultLimit.count()));
    return kDefaultLimit;
  }
  return std::chrono::seconds(n);
}

// What the listener and its thread share. Never freed: the thread may
// still be waiting when GoogleTest's objects are destroyed at exit.
struct Watch {
  std::chrono::seconds limit = kDefaultLimit;
  std::mutex m;  // guards the four below
  std::string name;
  Clock::time_point started{};
  bool running = false;
  bool reported = false;
};

Watch* const g_watch = new Watch;

void watch() {
  Watch& w = *g_watch;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::unique_lock lock(w.m);
    if (!w.running || w.reported || Clock::now() - w.started < w.limit) continue;
    w.reported = true;
    const std::string name = w.name;
    lock.unlock();
    std::fprintf(stderr, "test watchdog: %s has run for more than %lld s; the stacks of its threads follow\n",
                 name.c_str(), static_cast<long long>(w.limit.count()));
    vorn::test_support::print_stacks(::getpid());
  }
}

class Watchdog : public testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const testing::UnitTest&) override {
    g_watch->limit = limit_from_environment();
    std::thread(watch).detach();
  }

  void OnTestStart(const testing::TestInfo& test) override {
    std::lock_guard lock(g_watch->m);
    g_watch->name = std::string(test.test_suite_name()) + "." + test.name();
    g_watch->started = Clock::now();
    g_watch->running = true;
    g_watch->reported = false;
  }

  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard lock(g_watch->m);
    g_watch->running = false;
  }
};

const bool kRegistered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

}  // namespace
