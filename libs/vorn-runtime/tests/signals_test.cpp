#include "vorn/runtime/signals.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "test_support.hpp"

#include "vorn/runtime/runtime.hpp"

namespace vorn::rt {
namespace {

bool has_default_action(int sig) {
  struct sigaction now {};
  sigaction(sig, nullptr, &now);
  return (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL;
}

// SIGUSR1 ends the process by default: each raise below would end the test
// if the listener did not take the signal over.
TEST(SignalListener, TakesDeliveriesOverWhileItLives) {
  auto rt = Runtime::create({.worker_threads = 2});
  ASSERT_TRUE(has_default_action(SIGUSR1));
  {
    auto listener = SignalListener::create(*rt, SIGUSR1);
    ASSERT_TRUE(listener.has_value()) << listener.error();
    EXPECT_FALSE(has_default_action(SIGUSR1));
    // Delivered before anyone waits: kept for the next wait.
    ASSERT_EQ(::raise(SIGUSR1), 0);
    rt->block_on(listener->wait());
    // Delivered with nobody waiting again: absorbed, the process goes on.
    ASSERT_EQ(::raise(SIGUSR1), 0);

    // A wait in a task ends with the task's abort.
    auto listener2 = SignalListener::create(*rt, SIGUSR2);
    ASSERT_TRUE(listener2.has_value());
    auto waiter = std::make_shared<SignalListener>(std::move(*listener2));
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto task = rt->spawn("wait-usr2", [waiter, started]() -> Awaitable<void> {
      started->store(true);
      co_await waiter->wait();
    });
    ASSERT_TRUE(testing::eventually([&] { return started->load(); }));
    task.abort();
    EXPECT_EQ(task.join_blocking(), TaskOutcome::Aborted);
  }
  EXPECT_TRUE(has_default_action(SIGUSR1));
  EXPECT_TRUE(has_default_action(SIGUSR2));

  auto invalid = SignalListener::create(*rt, 4096);
  EXPECT_FALSE(invalid.has_value());
}

}  // namespace
}  // namespace vorn::rt
