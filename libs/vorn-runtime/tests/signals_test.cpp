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

// Absorbed for the process: once the listener and its whole runtime are
// gone (an exit stops the runtime's tasks), the signal still does not get
// its default action back, so a delivery then cannot end the process.
// SIGALRM, used by nothing else here, ends a process by default.
TEST(SignalListener, AnAbsorbedSignalOutlivesItsListenersAndTheirRuntime) {
  ASSERT_TRUE(has_default_action(SIGALRM));
  {
    auto rt = Runtime::create({.worker_threads = 2});
    auto listener = SignalListener::create(*rt, SIGALRM);
    ASSERT_TRUE(listener.has_value()) << listener.error();
    ASSERT_TRUE(SignalListener::absorb_for_process(SIGALRM).has_value());
    ASSERT_TRUE(SignalListener::absorb_for_process(SIGALRM).has_value());  // idempotent
    (void)rt->shutdown();
  }
  EXPECT_FALSE(has_default_action(SIGALRM));
  ASSERT_EQ(::raise(SIGALRM), 0);
  EXPECT_FALSE(SignalListener::absorb_for_process(4096).has_value());
}

}  // namespace
}  // namespace vorn::rt
