// The caller's wait for a command task's reply under the command time limit.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <vorn/runtime/runtime.hpp>

#include "plugin_host/registry/command_reply.hpp"

namespace vorn::plugins::registry {
namespace {

using namespace std::chrono_literals;
using IntReply = CommandReply<int>;

std::string command_reply_outcome(const Result<std::optional<int>, rt::TimedOut>& got) {
  if (!got) return "timed out";
  return *got ? std::to_string(**got) : "ended";
}

// A reply or the task's end before the limit ends the wait with it; nothing
// in time is a time-out, and a reply after the end is not taken.
TEST(CommandReply, EndsWithTheReplyTheTaskEndOrTheLimit) {
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  enum class Task { replies, ends, replies_after_end, stays };
  struct Case {
    const char* name;
    Task task;  // what the task's thread does after 5 ms
    std::chrono::milliseconds limit;
    const char* expected;
  };
  const Case cases[] = {
      {"reply in time", Task::replies, 60s, "9"},
      {"task ended without a reply", Task::ends, 60s, "ended"},
      {"reply after the end", Task::replies_after_end, 60s, "ended"},
      {"nothing in time", Task::stays, 20ms, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = std::make_shared<IntReply>();
    std::thread task;
    if (c.task != Task::stays) {
      task = std::thread([reply, what = c.task] {
        std::this_thread::sleep_for(5ms);
        if (what != Task::replies) reply->end();
        if (what != Task::ends) reply->deliver(9);
      });
    }
    auto got = runtime->block_on(await_reply_within(reply, c.limit));
    if (task.joinable()) task.join();
    EXPECT_EQ(command_reply_outcome(got), c.expected);
  }
}

// Limits share one watcher: a short wait that starts after a long one ends
// in its own time, not in the long one's, whether the long one still heads
// the list or has left it (the watcher may still sleep until its time).
TEST(CommandReply, AShortLimitAfterALongOneEndsInItsOwnTime) {
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  for (const bool long_one_answered : {false, true}) {
    SCOPED_TRACE(long_one_answered ? "the long wait answered first" : "the long wait still waiting");
    auto long_reply = std::make_shared<IntReply>();
    auto long_wait = runtime->spawn("long-wait", [](std::shared_ptr<IntReply> r) -> rt::Awaitable<void> {
      auto got = co_await await_reply_within(r, 60s);
      EXPECT_EQ(command_reply_outcome(got), "1");
    }(long_reply));
    std::this_thread::sleep_for(20ms);
    if (long_one_answered) {
      long_reply->deliver(1);
      EXPECT_EQ(long_wait.join_blocking(), rt::TaskOutcome::Completed);
    }
    const auto start = std::chrono::steady_clock::now();
    auto got = runtime->block_on(await_reply_within(std::make_shared<IntReply>(), 50ms));
    EXPECT_EQ(command_reply_outcome(got), "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    long_reply->deliver(1);
    EXPECT_EQ(long_wait.join_blocking(), rt::TaskOutcome::Completed);
  }
}

}  // namespace
}  // namespace vorn::plugins::registry
