/*
 * Exercises the one-value and many-producer channels between plain threads, tasks on a two-worker
 * runtime, and the test thread receiving through block_on. Each test makes a sender and receiver
 * pair, hands one end elsewhere, and checks what the other end sees: a value, an empty channel, a
 * full one or a closed one. An end is dropped by moving it into a scope or closure that finishes.
 * The short sleeps only make the waiting path likely; the results checked are the same whichever
 * side gets there first.
 */
#include "vorn/runtime/channel.hpp"

#include "test_support.hpp"
#include "vorn/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vorn::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class ChannelTest : public ::testing::Test {
 protected:
  // Outlives the locals of a test body, so a task given pointers to those locals has to be joined
  // before the body returns.
  std::shared_ptr<Runtime> rt = Runtime::create({.worker_threads = 2});
};

TEST_F(ChannelTest, OneshotValueFromAPlainThread) {
  auto [tx, rx] = oneshot<std::string>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(tx.send("reply").has_value());
  });
  auto r = rt->block_on(rx.recv());
  t.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "reply");
  // The value is taken once.
  auto again = rt->block_on(rx.recv());
  ASSERT_FALSE(again.has_value());
  // With its one value gone, a second receive fails at once instead of waiting for something that
  // cannot come.
  EXPECT_EQ(again.error().message(), "channel closed");
}

TEST_F(ChannelTest, OneshotSenderDroppedOnAnotherThreadClosesIt) {
  std::atomic<int> seen{0};  // 1 value, 2 "channel closed", 3 other
  auto [tx, rx] = oneshot<int>();
  // The receiver and the pointer are passed as parameters because these are kept in the coroutine
  // frame. Captures would sit in the lambda object, a temporary that is gone after this statement
  // while the task still runs.
  auto waiting = rt->spawn("await-reply", [](OneshotReceiver<int> r, std::atomic<int>* out) -> Awaitable<void> {
    auto v = co_await r.recv();
    out->store(v ? 1 : (v.error().message() == "channel closed" ? 2 : 3));
  }(std::move(rx), &seen));
  auto [tx2, rx2] = oneshot<int>();
  // The closure owns both senders, so they go when the thread ends. Dropping tx has to wake a task
  // that is probably waiting already; tx2 is gone before rx2 is first read.
  std::thread([tx = std::move(tx), tx2 = std::move(tx2)]() mutable {
    std::this_thread::sleep_for(5ms);  // both dropped without sending
  }).join();
  EXPECT_EQ(waiting.join_blocking(), TaskOutcome::Completed);
  EXPECT_EQ(seen.load(), 2);
  auto r2 = rx2.blocking_recv();
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "channel closed");
  EXPECT_EQ(rx2.try_recv().error(), TryRecvError::Closed);
}

TEST_F(ChannelTest, OneshotSendToAGoneReceiverGivesTheValueBack) {
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send("unwanted");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SendError<std::string>::Kind::Closed);
  // The error carries the refused value, so a failed send does not cost the caller its string.
  EXPECT_EQ(r.error().value, "unwanted");
}

TEST_F(ChannelTest, OneshotTryRecvSeesEmptyThenValue) {
  auto [tx, rx] = oneshot<int>();
  // The sender is still alive, so the answer is Empty; Closed is kept for a sender that has gone.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  ASSERT_TRUE(tx.send(3).has_value());
  auto v = rx.try_recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 3);
}

// The bounded wait of a plain thread: nothing yet, a value sent meanwhile,
// and a sender dropped without sending, each told apart.
TEST_F(ChannelTest, OneshotBoundedBlockingReceive) {
  {
    auto [tx, rx] = oneshot<int>();
    // Running out of time with the sender alive also reports Empty, and the receiver can be waited
    // on again.
    EXPECT_EQ(rx.blocking_recv_for(20ms).error(), TryRecvError::Empty);
    std::thread t([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(tx.send(9).has_value());
    });
    // The 60 s are only a ceiling: the receive ends when the value arrives, after about 5 ms.
    auto v = rx.blocking_recv_for(60s);
    t.join();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 9);
  }
  auto [tx, rx] = oneshot<int>();
  // Can be detached because the closure owns tx and refers to nothing else in this scope.
  std::thread([tx = std::move(tx)]() mutable { std::this_thread::sleep_for(5ms); }).detach();
  EXPECT_EQ(rx.blocking_recv_for(60s).error(), TryRecvError::Closed);
}

TEST_F(ChannelTest, MpscManyProducerThreadsThenClose) {
  auto [tx, rx] = mpsc<std::pair<int, int>>(kUnbounded);
  constexpr int kProducers = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx]() mutable {
      // An ASSERT here leaves only the lambda, ending this producer early; the total checked at
      // the end would then fall short.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.try_send({p, i}).has_value());
    });
  }
  { auto drop = std::move(tx); }  // only the producers' copies remain
  auto consume = [](MpscReceiver<std::pair<int, int>>* r) -> Awaitable<std::string> {
    std::map<int, int> next;
    int total = 0;
    // The loop ends when recv() gives no value, which needs both an empty queue and no sender
    // left. A sender still held by the test would keep it waiting forever.
    while (auto v = co_await r->recv()) {
      // A producer's first lookup creates a 0, so its numbers must arrive as 0, 1, 2 and so on.
      // {2,0}, {0,0}, {2,1} passes; {2,1} before {2,0} does not. Order between producers is left
      // open.
      if (v->second != next[v->first]) co_return "out of order for producer " + std::to_string(v->first);
      ++next[v->first];
      ++total;
    }
    co_return "received " + std::to_string(total);
  };
  // Receives before the producers are joined, so sending and receiving overlap.
  auto result = rt->block_on(consume(&rx));
  for (auto& t : producers) t.join();
  EXPECT_EQ(result, "received " + std::to_string(kProducers * kEach));
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST_F(ChannelTest, MpscBoundedSendWaitsForRoom) {
  auto [tx, rx] = mpsc<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  auto full = tx.try_send(2);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, SendError<int>::Kind::Full);
  EXPECT_EQ(full.error().message(), "channel full");

  std::atomic<bool> sent{false};
  auto sender = rt->spawn("sender", [](MpscSender<int> s, std::atomic<bool>* done) -> Awaitable<void> {
    // The value 1 still fills the single slot, so this await cannot finish until the test takes it
    // out.
    auto r = co_await s.send(2);
    if (r) done->store(true);
  }(tx, &sent));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sent.load()) << "no room yet";
  // Frees the only slot. The join below depends on it: with 1 still queued the sender task would
  // never complete.
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(sender.join_blocking(), TaskOutcome::Completed);
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(*rx.blocking_recv(), 2);

  // A sender blocked on a full channel is released when the receiver goes.
  ASSERT_TRUE(tx.try_send(3).has_value());
  // Works on a copy of the sender, so that tx remains usable for the is_closed() check at the end.
  std::thread blocked([tx = tx]() mutable {
    auto r = tx.blocking_send(4);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SendError<int>::Kind::Closed);
    EXPECT_EQ(r.error().value, 4);
  });
  std::this_thread::sleep_for(5ms);
  { auto gone = std::move(rx); }
  blocked.join();
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(ChannelTest, AbortedReceiverLosesNoValue) {
  auto [tx, rx] = mpsc<int>(kUnbounded);
  std::atomic<bool> waiting{false};
  auto first = rt->spawn("first-consumer", [](MpscReceiver<int>* r, std::atomic<bool>* w) -> Awaitable<void> {
    // Raised just before the await, so the abort may come shortly before the receive is waiting or
    // during it; both must end as Aborted.
    w->store(true);
    (void)co_await r->recv();
    ADD_FAILURE() << "nothing was sent before the abort";
  }(&rx, &waiting));
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  first.abort();
  EXPECT_EQ(first.join_blocking(), TaskOutcome::Aborted);
  ASSERT_TRUE(tx.try_send(11).has_value());
  // The cancelled receive must leave no waiter behind that could swallow the 11.
  auto v = rt->block_on(rx.recv());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 11);
}

TEST_F(ChannelTest, AbortedBoundedSendQueuesNothingAndCloseSendersRefusesMore) {
  auto [tx, rx] = mpsc<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  std::atomic<bool> waiting{false};
  // Captures are fine here: spawn is given the callable itself, not a coroutine already made from
  // it, and keeps it as long as the task.
  auto blocked = rt->spawn("blocked-sender", [s = tx, &waiting]() mutable -> Awaitable<void> {
    waiting = true;
    (void)co_await s.send(2);
    ADD_FAILURE() << "the channel never had room";
  });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  blocked.abort();
  // Joined before the slot is emptied; otherwise the freed room could let the 2 in before the
  // abort takes effect.
  EXPECT_EQ(blocked.join_blocking(), TaskOutcome::Aborted);
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty) << "the aborted send queued nothing";

  ASSERT_TRUE(tx.try_send(3).has_value());
  // Closes from the receiving side: tx still exists but is refused from here on, while the queued
  // 3 stays readable.
  rx.close_senders();
  auto refused = tx.try_send(4);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SendError<int>::Kind::Closed);
  EXPECT_EQ(*rx.try_recv(), 3) << "what was queued before the close is still delivered";
}

}  // namespace
}  // namespace vorn::rt
