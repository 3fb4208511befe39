/*
 * Exercises the broadcast channel, a bounded buffer in which each receiver reads at its own
 * position, and the watch channel, which keeps the latest value and whether each receiver has seen
 * it. Some tests call the non-waiting and blocking receives directly; others spawn a task that
 * owns its receiver, then join it. Assigning a default-constructed sender or receiver is how a
 * test drops an end, and those drops bring about the closed and no-receiver results.
 */
#include "vorn/runtime/broadcast.hpp"
#include "vorn/runtime/watch.hpp"

#include "test_support.hpp"
#include "vorn/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vorn::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class BroadcastWatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> rt = Runtime::create({.worker_threads = 2});
};

TEST(BroadcastCapacity, RoundsUpToAPowerOfTwo) {
  struct Case {
    std::size_t asked, held;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 4}, Case{64, 64}, Case{100, 128}}) {
    auto [tx, rx] = broadcast<int>(c.asked);
    EXPECT_EQ(tx.capacity(), c.held) << c.asked;
    // Filling it with one more than it holds costs exactly one value.
    for (std::size_t i = 0; i <= c.held; ++i) ASSERT_TRUE(tx.send(static_cast<int>(i)).has_value());
    // With 3 asked, 4 are held and 0 to 4 are sent, so 0 is overwritten. The lag report consumes
    // no value: it moves the receiver to the oldest one left, 1.
    auto lag = rx.try_recv();
    ASSERT_FALSE(lag.has_value());
    EXPECT_EQ(lag.error().kind, BroadcastTryRecvError::Kind::Lagged);
    EXPECT_EQ(lag.error().lost, 1u) << c.asked;
    EXPECT_EQ(*rx.try_recv(), 1);
  }
}

TEST(BroadcastChannel, SlowReceiverIsToldWhatItLostThenReadsTheRestAndTheClose) {
  auto [tx, slow] = broadcast<int>(100);
  auto fast = tx.subscribe();
  std::vector<int> fast_got;
  for (int i = 0; i < 200; ++i) {
    // send() returns how many receivers the value went to, here slow and fast. The unread slow
    // neither holds the sender back nor makes fast lose anything.
    ASSERT_EQ(*tx.send(i), 2u);
    fast_got.push_back(*fast.try_recv());
  }
  EXPECT_EQ(fast_got.front(), 0);
  EXPECT_EQ(fast_got.back(), 199);

  auto lag = slow.blocking_recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().kind, BroadcastRecvError::Kind::Lagged);
  EXPECT_EQ(lag.error().lost, 72u);  // 200 sent, 128 held
  for (int i = 72; i < 200; ++i) ASSERT_EQ(*slow.blocking_recv(), i);
  // Empty, not Closed, while tx is alive; the close is reported once the backlog is read and the
  // sender gone.
  EXPECT_EQ(slow.try_recv().error().kind, BroadcastTryRecvError::Kind::Empty);

  tx = BroadcastSender<int>();  // the last sender goes
  auto closed = slow.blocking_recv();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, BroadcastRecvError::Kind::Closed);
  EXPECT_EQ(closed.error().message(), "channel closed");
}

TEST(BroadcastChannel, SubscribersSeeOnlyLaterValuesAndASendWithNoReceiverKeepsNothing) {
  auto [tx, first] = broadcast<std::string>(4);
  first = BroadcastReceiver<std::string>();  // dropped at once, as a session's manager does
  EXPECT_EQ(tx.receiver_count(), 0u);
  // A send that reaches nobody fails and gives the value back; a, subscribed later, never sees it.
  auto lost = tx.send("nobody");
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().value, "nobody");

  auto a = tx.subscribe();
  ASSERT_TRUE(tx.send("one").has_value());
  // b starts at the channel's end, not at a's position, so it misses "one" although a has not read
  // it yet.
  auto b = a.resubscribe();
  ASSERT_TRUE(tx.send("two").has_value());
  EXPECT_EQ(*a.try_recv(), "one");
  EXPECT_EQ(*a.try_recv(), "two");
  EXPECT_EQ(*b.try_recv(), "two");
  EXPECT_EQ(b.try_recv().error().kind, BroadcastTryRecvError::Kind::Empty);
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST_F(BroadcastWatchTest, BroadcastClosesWhenTheLastOfTheClonedSendersGoes) {
  auto [tx, rx] = broadcast<int>(8);
  auto second = tx;
  std::atomic<int> outcome{0};  // 1 closed, 2 other
  auto waiting = rt->spawn("bcast-wait", [](BroadcastReceiver<int> r, std::atomic<int>* out) -> Awaitable<void> {
    auto v = co_await r.recv();
    out->store(!v && v.error().kind == BroadcastRecvError::Kind::Closed ? 1 : 2);
  }(std::move(rx), &outcome));
  tx = BroadcastSender<int>();
  // Gives a premature wake-up time to show. A task slow to start also leaves 0, so the sleep
  // cannot cause a false failure.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(outcome.load(), 0) << "one sender is still alive";
  std::thread([s = std::move(second)]() mutable { s = BroadcastSender<int>(); }).join();
  EXPECT_EQ(waiting.join_blocking(), TaskOutcome::Completed);
  EXPECT_EQ(outcome.load(), 1);
}

TEST_F(BroadcastWatchTest, BroadcastAcrossThreadsKeepsOrderAndAccountsForEveryValue) {
  constexpr int kCount = 20'000;
  auto [tx, rx] = broadcast<int>(16);
  struct Tally {
    std::uint64_t received = 0, lost = 0;
    bool ordered = true;
  } tally;
  auto consumer = rt->spawn("bcast-consume", [](BroadcastReceiver<int> r, Tally* t) -> Awaitable<void> {
    int last = -1;
    for (;;) {
      auto v = co_await r.recv();
      if (v) {
        // Lost values leave gaps, so only a rising sequence is required; a repeated value fails
        // too.
        if (*v <= last) t->ordered = false;
        last = *v;
        ++t->received;
      } else if (v.error().kind == BroadcastRecvError::Kind::Lagged) {
        t->lost += v.error().lost;
      } else {
        co_return;
      }
    }
  }(std::move(rx), &tally));
  // The thread's closure owns the only sender, so its end closes the channel and lets the consumer
  // loop return.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) (void)tx.send(i);
  });
  producer.join();
  EXPECT_EQ(consumer.join_blocking(), TaskOutcome::Completed);
  EXPECT_TRUE(tally.ordered);
  // Holds only if values still buffered at the close are delivered first and every overwritten one
  // is counted in a lag.
  EXPECT_EQ(tally.received + tally.lost, static_cast<std::uint64_t>(kCount));
}

TEST_F(BroadcastWatchTest, WatchReceiverSeesChangesCoalescedAndTheSenderGoing) {
  auto [tx, rx] = watch<int>(1);
  EXPECT_EQ(rx.borrow(), 1);
  EXPECT_FALSE(rx.has_changed());
  ASSERT_TRUE(tx.send(2).has_value());
  ASSERT_TRUE(tx.send(3).has_value());
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rt->block_on(rx.changed()).has_value());  // two sends, one change
  EXPECT_EQ(rx.borrow(), 3);
  EXPECT_FALSE(rx.has_changed());

  auto late = tx.subscribe();  // has seen 3 already
  EXPECT_FALSE(late.has_changed());
  std::atomic<int> woke{0};
  auto waiting = rt->spawn("watch-wait", [](WatchReceiver<int> r, std::atomic<int>* out) -> Awaitable<void> {
    auto first = co_await r.changed();
    out->store(first ? r.borrow() : -1);
    auto second = co_await r.changed();
    if (!second) out->store(100);
  }(std::move(late), &woke));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke.load(), 0);
  std::thread([&tx] { (void)tx.send(4); }).join();
  // Waiting for 4 before dropping the sender keeps the second store, 100, from overwriting it
  // unseen.
  EXPECT_TRUE(eventually([&] { return woke.load() == 4; }));
  EXPECT_FALSE(rx.is_closed());
  tx = WatchSender<int>();
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(waiting.join_blocking(), TaskOutcome::Completed);
  EXPECT_EQ(woke.load(), 100);
  // The last value stays readable; a change not yet seen is still reported
  // after the sender went, then the close.
  EXPECT_EQ(rx.borrow(), 4);
  // rx last saw 3, and borrow() did not mark 4 as seen, so the first call reports it and the
  // second finds only the close.
  EXPECT_TRUE(rx.blocking_changed().has_value());
  EXPECT_FALSE(rx.blocking_changed().has_value());
}

TEST_F(BroadcastWatchTest, WatchSendFailsOnceEveryReceiverIsGoneAndAWaitCanBeAborted) {
  auto [tx, rx] = watch<bool>(false);
  auto copy = rx;
  EXPECT_EQ(tx.receiver_count(), 2u);
  auto waiting = rt->spawn("watch-abort", [](WatchReceiver<bool> r) -> Awaitable<void> {
    (void)co_await r.changed();
  }(std::move(copy)));
  std::this_thread::sleep_for(10ms);
  // Aborted is the result whether the task already waits in changed() or has yet to start; the
  // sleep favours the first.
  waiting.abort();
  EXPECT_EQ(waiting.join_blocking(), TaskOutcome::Aborted);
  EXPECT_EQ(tx.receiver_count(), 1u);
  rx = WatchReceiver<bool>();
  EXPECT_TRUE(tx.is_closed());
  // The refused value comes back in the error and the stored one stays false. send_replace()
  // stores even without a receiver and returns the old value.
  auto refused = tx.send(true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().value);
  EXPECT_FALSE(tx.borrow());
  EXPECT_FALSE(tx.send_replace(true));
  EXPECT_TRUE(tx.borrow());
}

}  // namespace
}  // namespace vorn::rt
