/*
 * These tests pin down how a promise and its result share one operation: who may complete it, when
 * the continuation runs, and what cancelling or dropping either side does. A result comes
 * completed, paired with a promise, or deferred with a start function that waits for the first
 * then() or wait(). Continuations capture test locals by reference, so those locals must outlive
 * completion.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vorn/plugin_api/async.hpp"

namespace api = vorn::plugin_api;
using Result = api::AsyncResult<std::string>;

TEST(AsyncResult, ReadyValueGoesToContinuationAtOnce) {
  auto r = Result::ready(std::string("a"));
  EXPECT_TRUE(r.is_ready());
  std::string got;
  r.then([&](Result::Value v) { got = *v; });
  EXPECT_EQ(got, "a");
}

TEST(AsyncResult, ContinuationRunsOnceWhenPromiseCompletesLater) {
  auto [p, r] = api::make_async<std::string>();
  int calls = 0;
  r.then([&](Result::Value v) {
    ++calls;
    EXPECT_EQ(*v, "late");
  });
  EXPECT_EQ(calls, 0);
  // The first completion wins: this call runs the continuation before returning, taking calls from
  // 0 to 1, while the second returns false and its value is discarded.
  EXPECT_TRUE(p.resolve("late"));
  EXPECT_FALSE(p.resolve("again"));
  EXPECT_EQ(calls, 1);
}

TEST(AsyncResult, WaitBlocksUntilAnotherThreadCompletes) {
  auto [p, r] = api::make_async<std::string>();
  // The thread holds its own copy of the promise and p stays alive here, so wait() can end only
  // through reject(), not through abandonment.
  std::thread t([p = p] { p.reject(api::PluginError::plugin("bad")); });
  auto v = r.wait();
  t.join();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().display(), "Plugin error: bad");
}

TEST(AsyncResult, DroppedPromiseAbandonsTheOperation) {
  auto [p, r] = api::make_async<std::string>();
  { auto moved = std::move(p); }
  // The move left p without the operation, so the inner block's end dropped the last promise;
  // otherwise this wait would never return.
  auto v = r.wait();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "asynchronous operation abandoned without a result");
}

TEST(AsyncResult, DroppingTheResultCancelsButKeepsContinuationUntilCompletion) {
  auto [p, r] = api::make_async<std::string>();
  std::atomic<int> hook{0};
  p.on_cancel([&] { ++hook; });
  bool ran = false;
  r.then([&](Result::Value) { ran = true; });
  { auto gone = std::move(r); }
  EXPECT_TRUE(p.cancelled());
  EXPECT_EQ(hook.load(), 1);
  EXPECT_FALSE(ran);
  // Cancelling only informs the producer; a later resolve still reaches the registered
  // continuation.
  p.resolve("x");
  EXPECT_TRUE(ran);
}

TEST(AsyncResult, DeferredStartsOnFirstAwaitAndNeverWhenDroppedFirst) {
  int started = 0;
  {
    auto r = Result::deferred([&](api::AsyncPromise<std::string> p) {
      ++started;
      p.resolve("s");
    });
  }
  EXPECT_EQ(started, 0);
  auto r = Result::deferred([&](api::AsyncPromise<std::string> p) {
    ++started;
    p.resolve("s");
  });
  EXPECT_EQ(started, 0);
  EXPECT_EQ(*r.wait(), "s");
  EXPECT_EQ(started, 1);
}

TEST(AsyncResult, CancelledBeforeStartDoesNotHangAWait) {
  // FAIL() fires only if the start function runs; cancel() drops it, so wait() must return an
  // error without any producer.
  auto r = Result::deferred([](api::AsyncPromise<std::string>) { FAIL(); });
  r.cancel();
  auto v = r.wait();
  EXPECT_FALSE(v.has_value());
}

// Whether then() would run a start function: only for a deferred result
// whose start has neither run nor been dropped by a cancel.
TEST(AsyncResult, IsDeferredOnlyWhileAStartIsLeftToRun) {
  struct Case {
    const char* name;
    std::function<Result()> make;
    bool deferred;
  };
  api::AsyncPromise<std::string> producer;  // keeps the pending one pending
  const auto unstarted = [] { return Result::deferred([](api::AsyncPromise<std::string> p) { p.resolve("s"); }); };
  const std::vector<Case> cases = {
      {"ready", [] { return Result::ready(std::string("a")); }, false},
      {"pending",
       [&] {
         auto [p, r] = api::make_async<std::string>();
         producer = p;
         // r names a structured binding, which return does not move implicitly, hence the explicit
         // move.
         return std::move(r);
       },
       false},
      {"deferred", unstarted, true},
      {"deferred, registered",
       [&] {
         auto r = unstarted();
         // Registering runs the start function, so nothing is left to start.
         r.then([](Result::Value) {});
         return r;
       },
       false},
      {"deferred, cancelled",
       [&] {
         auto r = unstarted();
         r.cancel();
         return r;
       },
       false},
      {"empty", [] { return Result(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.make().is_deferred(), c.deferred);
  }
}
