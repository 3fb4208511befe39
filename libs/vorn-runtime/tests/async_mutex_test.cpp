/*
 * Checks that AsyncMutex serves waiters in order, stays exclusive across suspensions and comes
 * free when a waiter or holder is cancelled. A typical test takes the lock with try_lock(), queues
 * coroutines behind it, watches waiter_count() until they are in place, then unlocks and joins.
 * Runtime tasks give real parallelism; the hand-off test drives its own io_context to fix the
 * order of steps. The coroutines use locals of the test body, so they must finish before it
 * returns.
 */
#include "vorn/runtime/async_mutex.hpp"

#include "test_support.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/runtime/timeout.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
namespace asio = boost::asio;

class AsyncMutexTest : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> rt = Runtime::create({.worker_threads = 4});
};

Awaitable<void> take_and_record(AsyncMutex* m, int id, std::mutex* log_m, std::vector<int>* order) {
  auto g = co_await m->lock();
  {
    // Released before the sleep, since the coroutine may resume on another worker and a std::mutex
    // must be unlocked by the thread that locked it.
    std::lock_guard lock(*log_m);
    order->push_back(id);
  }
  co_await sleep_for(1ms);  // hold across a suspension
}

TEST_F(AsyncMutexTest, WaitersGetTheLockInArrivalOrder) {
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock()) << "locked";
  std::mutex log_m;
  std::vector<int> order;
  std::vector<TaskHandle> tasks;
  constexpr int kWaiters = 8;
  for (int i = 0; i < kWaiters; ++i) {
    tasks.push_back(rt->spawn("waiter", take_and_record(&m, i, &log_m, &order)));
    // Four workers may start tasks in any order; waiting until each one is queued makes the
    // arrival order equal to i.
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == static_cast<std::size_t>(i + 1); }));
  }
  held->unlock();
  for (auto& t : tasks) EXPECT_EQ(t.join_blocking(), TaskOutcome::Completed);
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(m.is_locked());
}

TEST_F(AsyncMutexTest, AbortedWaiterLeavesTheQueueWithoutTheLock) {
  AsyncMutex m;
  auto held = m.try_lock();
  std::mutex log_m;
  std::vector<int> order;
  auto a = rt->spawn("a", take_and_record(&m, 1, &log_m, &order));
  ASSERT_TRUE(eventually([&] { return m.waiter_count() == 1; }));
  auto b = rt->spawn("b", take_and_record(&m, 2, &log_m, &order));
  ASSERT_TRUE(eventually([&] { return m.waiter_count() == 2; }));
  // Task a is suspended in lock(), which ends with operation_aborted; run_task reports Aborted for
  // that only when an abort was requested.
  a.abort();
  EXPECT_EQ(a.join_blocking(), TaskOutcome::Aborted);
  EXPECT_EQ(m.waiter_count(), 1u);
  EXPECT_TRUE(m.is_locked()) << "the aborted waiter must not release a lock it never had";
  held->unlock();
  EXPECT_EQ(b.join_blocking(), TaskOutcome::Completed);
  EXPECT_EQ(order, std::vector<int>{2});
  EXPECT_FALSE(m.is_locked());
}

// On one thread the interleavings are exact: the lock is handed to A, then
// A is cancelled before it resumes (and, in the other order, A is cancelled
// first). Either way A never runs holding the lock, B gets it and the mutex
// ends up free.
TEST(AsyncMutexHandOff, CancellationNeverLosesTheHandOff) {
  for (bool cancel_after_handoff : {true, false}) {
    SCOPED_TRACE(cancel_after_handoff ? "cancel after hand-off" : "cancel before hand-off");
    asio::io_context io;
    AsyncMutex m;
    auto held = m.try_lock();
    asio::cancellation_signal cancel_a;
    std::vector<std::string> events;
    // The captures live in this closure, not in the coroutine frame, so it must outlast io.run().
    auto waiter = [&](std::string name) -> Awaitable<void> {
      auto g = co_await m.lock();
      events.push_back(name + " locked");
      co_await sleep_for(1ms);  // A, if cancelled while holding, throws here
      events.push_back(name + " done");
    };
    auto record = [&](std::string name) {
      return [&events, name](std::exception_ptr e) {
        events.push_back(name + (e ? " aborted" : " finished"));
      };
    };
    asio::co_spawn(io, waiter("A"), asio::bind_cancellation_slot(cancel_a.slot(), record("A")));
    asio::co_spawn(io, waiter("B"), record("B"));
    // Each call runs one coroutine up to its wait in lock(), A first, so A heads the queue.
    io.run_one();
    io.run_one();
    ASSERT_EQ(m.waiter_count(), 2u);
    // Both steps share one handler on the only thread, so A cannot resume between them.
    asio::post(io, [&] {
      if (cancel_after_handoff) {
        held->unlock();                                    // A now owns the lock, not yet resumed
        cancel_a.emit(asio::cancellation_type::terminal);  // A gives it up before it resumes
      } else {
        cancel_a.emit(asio::cancellation_type::terminal);  // A leaves the queue
        held->unlock();                                    // the lock goes to B
      }
    });
    io.run();
    EXPECT_FALSE(m.is_locked());
    EXPECT_EQ(m.waiter_count(), 0u);
    // No "A locked" in either order: even when A was handed the lock, its lock() throws instead of
    // returning a guard.
    const std::vector<std::string> expected{"A aborted", "B locked", "B done", "B finished"};
    EXPECT_EQ(events, expected);
  }
}

TEST_F(AsyncMutexTest, GuardedValueUnderContention) {
  AsyncMutexGuarded<long> counter(0);
  std::vector<TaskHandle> tasks;
  constexpr int kTasks = 16, kRounds = 200;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(rt->spawn("inc", [](AsyncMutexGuarded<long>* c) -> Awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto g = co_await c->lock();
        // The read and the write straddle a possible suspension (rounds 0, 16, ... 192), so a lock
        // that let a second task in could lose increments and leave the total below 16 * 200 =
        // 3200.
        long v = *g;
        if (i % 16 == 0) co_await sleep_for(std::chrono::microseconds(10));
        *g = v + 1;
      }
    }(&counter)));
  }
  for (auto& t : tasks) ASSERT_EQ(t.join_blocking(), TaskOutcome::Completed);
  auto g = counter.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, long{kTasks} * kRounds);
}

// Aborts racing real hand-offs on several workers: whatever the interleaving,
// the lock must come free and every surviving task must finish.
TEST_F(AsyncMutexTest, AbortsRacingHandOffsNeverStrandTheLock) {
  AsyncMutex m;
  std::atomic<long> inside{0}, acquisitions{0};
  std::atomic<bool> overlap{false};
  std::vector<TaskHandle> tasks;
  constexpr int kTasks = 12, kRounds = 300;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(rt->spawn("contender", [&]() -> Awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto g = co_await m.lock();
        if (inside.fetch_add(1) != 0) overlap = true;
        // Declared after g, so destroyed before it: the count drops while the lock is still held.
        // The other way round, the next holder could find 1 and report a false overlap.
        struct Leave {
          std::atomic<long>* n;
          ~Leave() { n->fetch_sub(1); }  // also when an abort unwinds the holder
        } leave{&inside};
        acquisitions.fetch_add(1);
        if (i % 8 == 0) co_await sleep_for(std::chrono::microseconds(20));
      }
    }));
  }
  // Tasks 0, 2, ... 10 are aborted at staggered moments, to catch them queued or holding. One may
  // already have finished, which makes abort() a no-op, so their outcomes are not checked.
  for (int t = 0; t < kTasks; t += 2) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    tasks[t].abort();
  }
  auto all_done = [](std::vector<TaskHandle>* ts) -> Awaitable<void> {
    for (auto& t : *ts) (void)co_await t.join();
  };
  // The timeout turns a stranded lock into a failed test; join_blocking() would wait forever.
  auto joined = rt->block_on(with_timeout(std::chrono::seconds(60), all_done(&tasks)));
  ASSERT_TRUE(joined.has_value()) << "a task is stuck waiting for a lock nobody holds";
  EXPECT_FALSE(overlap.load());
  for (int t = 1; t < kTasks; t += 2) EXPECT_EQ(tasks[t].join_blocking(), TaskOutcome::Completed);
  // The six tasks left alone make 6 * 300 = 1800 acquisitions; the aborted ones add however many
  // they managed.
  EXPECT_GT(acquisitions.load(), long{kTasks / 2} * kRounds - 1);
  EXPECT_FALSE(m.is_locked());
  EXPECT_EQ(m.waiter_count(), 0u);
  EXPECT_TRUE(m.try_lock().has_value());
}

}  // namespace
}  // namespace vorn::rt
