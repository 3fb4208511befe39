#include "vorn/runtime/runtime.hpp"

#include "test_support.hpp"
#include "vorn/runtime/channel.hpp"
#include "vorn/runtime/limits.hpp"
#include "vorn/runtime/named_thread.hpp"
#include "vorn/runtime/timeout.hpp"
#include "vorn/log/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include <pthread.h>
#include <sched.h>

namespace vorn::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::PanicRecorder;

// Sets a flag when destroyed: shows that a task's stack was unwound.
struct UnwindFlag {
  std::atomic<bool>* flag;
  ~UnwindFlag() { flag->store(true); }
};

class RuntimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> rt = Runtime::create({.worker_threads = 2});
};

TEST_F(RuntimeTest, BlockOnReturnsValueAndRethrows) {
  auto answer = []() -> Awaitable<int> {
    co_await sleep_for(1ms);
    co_return 42;
  };
  EXPECT_EQ(rt->block_on(answer()), 42);
  EXPECT_FALSE(rt->on_worker_thread());

  auto throws = []() -> Awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("inner failure");
  };
  EXPECT_THROW(rt->block_on(throws()), std::runtime_error);
  EXPECT_GE(rt->worker_count(), 2u);
}

TEST_F(RuntimeTest, SpawnedTaskRunsOnWorkerAndJoins) {
  std::atomic<bool> on_worker{false};
  auto h = rt->spawn("worker-check", [](Runtime* r, std::atomic<bool>* out) -> Awaitable<void> {
    co_await sleep_for(1ms);
    out->store(r->on_worker_thread());
  }(rt.get(), &on_worker));
  EXPECT_EQ(h.name(), "worker-check");
  EXPECT_EQ(rt->block_on(h.join()), TaskOutcome::Completed);
  EXPECT_TRUE(h.is_finished());
  EXPECT_TRUE(on_worker.load());
  EXPECT_EQ(h.join_blocking(), TaskOutcome::Completed);
}

TEST_F(RuntimeTest, EscapingExceptionIsReportedAndProcessGoesOn) {
  PanicRecorder panics;
  auto bad = rt->spawn("bad", []() -> Awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("task blew up");
  }());
  auto via_panic = rt->spawn("bad2", []() -> Awaitable<void> {
    co_await sleep_for(1ms);
    vorn::panic("expectation failed");
  }());
  EXPECT_EQ(bad.join_blocking(), TaskOutcome::Panicked);
  EXPECT_EQ(via_panic.join_blocking(), TaskOutcome::Panicked);
  auto p = panics.payloads();
  // The hook runs once per panic (vorn::panic reports itself when raised).
  ASSERT_EQ(p.size(), 2u);
  EXPECT_NE(std::find(p.begin(), p.end(), "task blew up"), p.end());
  EXPECT_NE(std::find(p.begin(), p.end(), "expectation failed"), p.end());

  // The runtime still works.
  auto ok = rt->spawn("after", []() -> Awaitable<void> { co_await sleep_for(1ms); }());
  EXPECT_EQ(ok.join_blocking(), TaskOutcome::Completed);
}

TEST_F(RuntimeTest, AbortCancelsSleepingTaskAndUnwindsIt) {
  PanicRecorder panics;
  std::atomic<bool> started{false}, unwound{false}, woke{false};
  auto h = rt->spawn("sleeper", [](std::atomic<bool>* s, std::atomic<bool>* u, std::atomic<bool>* w) -> Awaitable<void> {
    UnwindFlag guard{u};
    s->store(true);
    co_await sleep_for(1h);
    w->store(true);
  }(&started, &unwound, &woke));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  h.abort();
  EXPECT_EQ(h.join_blocking(), TaskOutcome::Aborted);
  EXPECT_TRUE(unwound.load());
  EXPECT_FALSE(woke.load());
  EXPECT_TRUE(panics.payloads().empty()) << "an abort is not a panic";
}

TEST_F(RuntimeTest, AbortedTaskThatCatchesStillCannotAwaitAgain) {
  std::atomic<bool> started{false};
  std::atomic<int> stage{0};
  auto h = rt->spawn("stubborn", [](std::atomic<bool>* s, std::atomic<int>* st) -> Awaitable<void> {
    s->store(true);
    try {
      co_await sleep_for(1h);
    } catch (...) {
      st->store(1);
    }
    co_await sleep_for(1h);  // throws at once: the task stays cancelled
    st->store(2);
  }(&started, &stage));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  h.abort();
  EXPECT_EQ(h.join_blocking(), TaskOutcome::Aborted);
  EXPECT_EQ(stage.load(), 1);
}

TEST_F(RuntimeTest, AbortBeforeStartMeansTheTaskNeverRuns) {
  // Occupy both workers so the spawned task cannot start yet.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> blocked{0};
  for (int i = 0; i < 2; ++i)
    rt->post([&, gate] {
      blocked.fetch_add(1);
      gate.wait();
    });
  ASSERT_TRUE(eventually([&] { return blocked.load() == 2; }));
  std::atomic<bool> ran{false};
  auto h = rt->spawn("never", [](std::atomic<bool>* r) -> Awaitable<void> {
    r->store(true);
    co_return;
  }(&ran));
  h.abort();
  release.set_value();
  EXPECT_EQ(h.join_blocking(), TaskOutcome::Aborted);
  EXPECT_FALSE(ran.load());
}

TEST_F(RuntimeTest, SpawnBlockingRunsOffTheWorkersAndPropagates) {
  auto main_id = std::this_thread::get_id();
  auto body = [](Runtime* r, std::thread::id main_id) -> Awaitable<std::string> {
    std::thread::id job_thread;
    bool job_on_worker = true;
    int v = co_await r->spawn_blocking([&] {
      job_thread = std::this_thread::get_id();
      job_on_worker = r->on_worker_thread();
      return 7;
    });
    if (job_on_worker || job_thread == main_id) co_return "job ran on the wrong thread";
    if (std::this_thread::get_id() != main_id) co_return "caller not resumed on its own executor";
    try {
      co_await r->spawn_blocking([]() -> void { throw std::invalid_argument("bad input"); });
      co_return "no exception";
    } catch (const std::invalid_argument& e) {
      if (std::string(e.what()) != "bad input") co_return "wrong exception";
    }
    co_return "ok " + std::to_string(v);
  };
  EXPECT_EQ(rt->block_on(body(rt.get(), main_id)), "ok 7");

  // From a task: resumed on a worker.
  std::promise<bool> resumed_on_worker;
  auto h = rt->spawn("blocking-from-task", [](Runtime* r, std::promise<bool>* out) -> Awaitable<void> {
    auto s = co_await r->spawn_blocking([] { return std::string("x"); });
    out->set_value(s == "x" && r->on_worker_thread());
  }(rt.get(), &resumed_on_worker));
  EXPECT_TRUE(resumed_on_worker.get_future().get());
  (void)h.join_blocking();
}

TEST_F(RuntimeTest, BlockOnFromWorkerPanicsInsteadOfDeadlocking) {
  PanicRecorder panics;
  auto h = rt->spawn("nested-block-on", [](Runtime* r) -> Awaitable<void> {
    r->block_on([]() -> Awaitable<void> { co_return; }());
    co_return;
  }(rt.get()));
  EXPECT_EQ(h.join_blocking(), TaskOutcome::Panicked);
  auto p = panics.payloads();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0], "block_on called on a runtime worker thread");
}

TEST_F(RuntimeTest, PostRunsOnWorkerAndCatches) {
  PanicRecorder panics;
  std::promise<bool> on_worker;
  rt->post([&] { on_worker.set_value(rt->on_worker_thread()); });
  EXPECT_TRUE(on_worker.get_future().get());
  std::promise<void> after;
  rt->post([] { throw std::runtime_error("posted failure"); });
  rt->post([&] { after.set_value(); });
  after.get_future().wait();
  EXPECT_TRUE(eventually([&] { return panics.payloads().size() == 1; }));
  EXPECT_EQ(panics.payloads().at(0), "posted failure");
}

TEST_F(RuntimeTest, ShutdownAbortsLiveTasksWhichUnwind) {
  std::atomic<bool> started{false}, unwound{false};
  auto h = rt->spawn("long", [](std::atomic<bool>* s, std::atomic<bool>* u) -> Awaitable<void> {
    UnwindFlag guard{u};
    s->store(true);
    co_await sleep_for(1h);
  }(&started, &unwound));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  EXPECT_TRUE(rt->shutdown().clean());
  EXPECT_TRUE(rt->is_shut_down());
  EXPECT_FALSE(rt->left_running());
  EXPECT_TRUE(unwound.load());
  EXPECT_EQ(h.join_blocking(), TaskOutcome::Aborted);
  rt->shutdown();  // idempotent
  auto late = rt->spawn("late", []() -> Awaitable<void> { co_return; }());
  EXPECT_EQ(late.join_blocking(), TaskOutcome::Aborted);
}

// The awaitable of spawn_blocking holds the runtime from the call on: a task
// that calls it on a runtime it does not own (a temporary of
// global_runtime(), whose other owners may let go meanwhile) never leaves
// it reading a runtime that is gone.
TEST_F(RuntimeTest, SpawnBlockingOwnsTheRuntimeUntilItsResultIsBack) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> in_job{false};
  std::promise<int> result;
  const long owners_before = rt.use_count();
  auto task = rt->spawn("borrows", [raw = rt.get(), gate, &in_job, &result]() -> Awaitable<void> {
    auto job = [gate, &in_job] {
      in_job = true;
      gate.wait();
      return 7;
    };
    auto op = raw->spawn_blocking(std::move(job));
    result.set_value(co_await std::move(op));
  });
  ASSERT_TRUE(eventually([&] { return in_job.load(); }));
  EXPECT_EQ(rt.use_count(), owners_before + 1);
  release.set_value();
  EXPECT_EQ(result.get_future().get(), 7);
  EXPECT_EQ(task.join_blocking(), TaskOutcome::Completed);
  EXPECT_TRUE(eventually([&] { return rt.use_count() == owners_before; }));
}

// An abandonable job does not hold its caller: aborted while the job runs,
// the task ends at once; the job runs on, and its result goes to `left`,
// not to the caller that has gone. A job that ends first is the caller's.
TEST_F(RuntimeTest, AbandonableBlockingJobLetsAnAbortedCallerGoAndHandsItsResultOn) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> in_job{false};
  auto left = std::make_shared<std::promise<int>>();
  std::atomic<bool> unwound{false};
  auto job = [gate, &in_job] {
    in_job = true;
    gate.wait();
    return 7;
  };
  auto hand_on = [left](int value) { left->set_value(value); };
  auto waiting = rt->spawn("abandons", [raw = rt.get(), job, hand_on, &unwound]() -> Awaitable<void> {
    UnwindFlag guard{&unwound};
    auto op = raw->spawn_blocking_abandonable(job, hand_on);
    (void)co_await std::move(op);
    ADD_FAILURE() << "the aborted caller got the result";
  });
  ASSERT_TRUE(eventually([&] { return in_job.load(); }));
  waiting.abort();
  EXPECT_EQ(waiting.join_blocking(), TaskOutcome::Aborted);
  EXPECT_TRUE(unwound.load());
  release.set_value();
  EXPECT_EQ(left->get_future().get(), 7);

  std::promise<int> answered;
  auto quick = [] { return 8; };
  auto unused = [](int) { ADD_FAILURE() << "handed on although the caller waited"; };
  auto kept = rt->spawn("keeps", [raw = rt.get(), quick, unused, &answered]() -> Awaitable<void> {
    auto op = raw->spawn_blocking_abandonable(quick, unused);
    answered.set_value(co_await std::move(op));
  });
  EXPECT_EQ(answered.get_future().get(), 8);
  EXPECT_EQ(kept.join_blocking(), TaskOutcome::Completed);
}

TEST_F(RuntimeTest, WithTimeoutCancelsTheSlowOperation) {
  std::atomic<bool> unwound{false};
  auto slow = [](std::atomic<bool>* u) -> Awaitable<int> {
    UnwindFlag guard{u};
    co_await sleep_for(1h);
    co_return 1;
  };
  auto r = rt->block_on(with_timeout(20ms, slow(&unwound)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "timed out");
  EXPECT_TRUE(unwound.load()) << "the operation has unwound when with_timeout returns";

  auto fast = []() -> Awaitable<int> { co_return 5; };
  auto ok = rt->block_on(with_timeout(1h, fast()));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 5);

  // A failure is rethrown at once, not turned into a time-out.
  auto failing = []() -> Awaitable<void> {
    co_await sleep_for(1ms);
    throw std::logic_error("broken");
  };
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW((void)rt->block_on(with_timeout(1h, failing())), std::logic_error);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1min);
}

TEST_F(RuntimeTest, AbortReachesAnOperationUnderTimeout) {
  std::atomic<bool> started{false}, unwound{false};
  auto h = rt->spawn("timed", [](std::atomic<bool>* s, std::atomic<bool>* u) -> Awaitable<void> {
    s->store(true);
    auto r = co_await with_timeout(1h, [](std::atomic<bool>* u2) -> Awaitable<void> {
      UnwindFlag guard{u2};
      co_await sleep_for(1h);
    }(u));
    (void)r;
  }(&started, &unwound));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  h.abort();
  EXPECT_EQ(h.join_blocking(), TaskOutcome::Aborted);
  EXPECT_TRUE(unwound.load());
}

// The hand-off is once per process, so it runs in a child process of its own.
std::string panic_text_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const vorn::PanicError& e) {
    return e.what();
  }
  return "<no panic>";
}

void hand_off_sequence() {
  auto check = [](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "check failed: %s\n", what);
      std::_Exit(1);
    }
  };
  check(panic_text_of([] { (void)global_runtime(); }) == "runtime not handed to the shell yet", "unset panics");
  auto a = Runtime::create({.worker_threads = 2});
  auto b = Runtime::create({.worker_threads = 2});
  {
    ScopedGlobalRuntime scoped(b);
    check(global_runtime() == b, "override before the hand-off");
  }
  set_global_runtime(a);
  check(global_runtime() == a, "handed");
  {
    ScopedGlobalRuntime scoped(b);
    check(global_runtime() == b, "override wins");
  }
  check(global_runtime() == a, "override restored");
  check(panic_text_of([&] { set_global_runtime(b); }) == "runtime already handed to the shell", "second hand-off");
  check(global_runtime() == a, "first hand-off kept");
  a->shutdown();
  std::fprintf(stderr, "hand-off ok\n");
  std::_Exit(0);
}

TEST(GlobalRuntimeDeathTest, HandOffOnceAndScopedOverride) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(hand_off_sequence(), ::testing::ExitedWithCode(0), "hand-off ok");
}

}  // namespace
}  // namespace vorn::rt

namespace vorn::rt {
namespace {

TEST(RuntimeSpawnCallable, CapturesLiveAsLongAsTheTask) {
  auto rt = Runtime::create({.worker_threads = 2});
  auto text = std::make_shared<std::string>("captured");
  std::promise<std::string> out;
  auto h = rt->spawn("callable", [text, &out]() -> Awaitable<void> {
    co_await sleep_for(std::chrono::milliseconds(5));  // outlives the spawn statement
    out.set_value(*text + " ok");
  });
  text.reset();
  EXPECT_EQ(out.get_future().get(), "captured ok");
  EXPECT_EQ(h.join_blocking(), TaskOutcome::Completed);
}

}  // namespace
}  // namespace vorn::rt

namespace vorn::rt {
namespace {

// Jobs that wait for each other all need a thread at once: the pool grows
// for them, and never beyond its limit.
TEST(BlockingPool, GrowsForStuckJobsUpToItsLimit) {
  for (std::size_t limit : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(limit);
    auto rt = Runtime::create({.worker_threads = 2, .blocking_threads = limit});
    constexpr int kJobs = 6;
    std::atomic<int> arrived{0}, peak{0}, running{0};
    auto job = [&] {
      int now = running.fetch_add(1) + 1;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      arrived.fetch_add(1);
      // Wait (boundedly) for all jobs to be running at the same time.
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit ? 50 : 10'000);
      while (arrived.load() < kJobs && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      running.fetch_sub(1);
    };
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < kJobs; ++i)
      tasks.push_back(rt->spawn("blocking-user", [rt, job]() -> Awaitable<void> { co_await rt->spawn_blocking(job); }));
    for (auto& t : tasks) ASSERT_EQ(t.join_blocking(), TaskOutcome::Completed);
    if (limit == 0) {
      EXPECT_EQ(peak.load(), kJobs) << "every stuck job got its own thread";
    } else {
      EXPECT_LE(peak.load(), static_cast<int>(limit));
      EXPECT_LE(rt->blocking_thread_count(), limit);
    }
    rt->shutdown();
    EXPECT_EQ(rt->blocking_thread_count(), 0u);
  }
}

}  // namespace
}  // namespace vorn::rt

namespace vorn::rt {
namespace {

// A task that ignores its abort (stuck in a blocking call) is left behind by
// shutdown after the drain limit, and its handle still reports an end.
TEST(RuntimeShutdown, TaskThatDoesNotStopIsGivenUpAfterTheDrain) {
  ScopedLimitOverride short_drain(kRuntimeDrain, std::chrono::milliseconds(50));
  auto rt = Runtime::create({.worker_threads = 2});
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> in_job{false};
  auto stuck = rt->spawn("stuck", [rt_raw = rt.get(), gate, &in_job]() -> Awaitable<void> {
    co_await rt_raw->spawn_blocking([&] {
      in_job = true;
      gate.wait();
    });
  });
  ASSERT_TRUE(eventually([&] { return in_job.load(); }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release.set_value();  // lets the pool's join finish
  });
  rt->shutdown();
  releaser.join();
  EXPECT_EQ(stuck.join_blocking(), TaskOutcome::Aborted);
}

}  // namespace
}  // namespace vorn::rt

namespace vorn::rt {
namespace {

// A thread outside the runtime that completes a task's wait is still inside
// its hand-over when the task has already run on and the runtime has gone:
// the hand-over must be over before the runtime's loop is freed. The sender
// runs at idle priority on the one processor the runtime's worker shares, so
// the woken worker takes the processor from it right after the hand-off.
TEST(RuntimeShutdown, AWaitCompletedFromOutsideIsHandedOverBeforeTheRuntimeGoes) {
  cpu_set_t before;
  ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
  for (int round = 0; round < 200; ++round) {
    auto rt = Runtime::create({.worker_threads = 1, .blocking_threads = 1});
    auto [tx, rx] = oneshot<int>();
    std::atomic<bool> parked{false};
    auto waiting = rt->spawn("await-outside", [](OneshotReceiver<int> r, std::atomic<bool>* p) -> Awaitable<void> {
      auto op = r.recv();
      p->store(true);
      (void)co_await std::move(op);
    }(std::move(rx), &parked));
    ASSERT_TRUE(eventually([&] { return parked.load(); }));
    std::thread sender([tx = std::move(tx), round]() mutable {
      sched_param idle{};
      (void)::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle);
      (void)tx.send(round);
    });
    ASSERT_EQ(waiting.join_blocking(), TaskOutcome::Completed);
    waiting = TaskHandle();
    rt.reset();  // shut down and freed while the sender may still be in its send
    sender.join();
  }
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof before, &before), 0);
}

// A worker stuck inside a task step and a blocking job that never returns do
// not hold shutdown up: it ends within its limits and names what it left.
TEST(RuntimeShutdown, StuckWorkerAndBlockingJobAreLeftAfterTheLimits) {
  ScopedLimitOverride short_drain(kRuntimeDrain, std::chrono::milliseconds(50));
  // The runtime's own limit of that name: how long it waits for its threads.
  constexpr Limit kRuntimeStop{"runtime_stop", std::chrono::milliseconds(2'000)};
  ScopedLimitOverride short_stop(kRuntimeStop, std::chrono::milliseconds(100));
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  vorn::log::Config config;
  config.to_stdout = false;
  config.webview = [&](const vorn::log::Record& r) {
    std::lock_guard lock(lines_mutex);
    lines.push_back(r.message);
  };
  vorn::log::configure(config);

  auto rt = Runtime::create({.worker_threads = 2, .thread_name = "stuck-rt"});
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> waiting{0};
  // Blocks its worker: the step never reaches an await.
  rt->spawn("blocks-worker", [gate, &waiting]() -> Awaitable<void> {
    waiting.fetch_add(1);
    gate.wait();
    co_return;
  });
  rt->spawn("awaits-job", [rt_raw = rt.get(), gate, &waiting]() -> Awaitable<void> {
    co_await rt_raw->spawn_blocking([gate, &waiting] {
      waiting.fetch_add(1);
      gate.wait();
    });
  });
  ASSERT_TRUE(eventually([&] { return waiting.load() == 2; }));

  const auto started = std::chrono::steady_clock::now();
  const ShutdownReport report = rt->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  // What was left is reported, so that the owner frees none of it and the
  // process ends without static destructors; a second call says the same.
  EXPECT_FALSE(report.clean());
  EXPECT_NE(std::find(report.tasks.begin(), report.tasks.end(), "blocks-worker"), report.tasks.end());
  EXPECT_EQ(report.busy_workers, 1u);
  EXPECT_EQ(report.busy_blocking_jobs, 1u);
  EXPECT_TRUE(rt->left_running());
  EXPECT_EQ(rt->shutdown().busy_workers, 1u);
  {
    std::lock_guard lock(lines_mutex);
    auto has = [&](std::string_view text) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
    };
    EXPECT_TRUE(has("task 'blocks-worker' did not stop"));
    EXPECT_TRUE(has("runtime worker 'stuck-rt-"));
    EXPECT_TRUE(has("1 blocking job(s) still running at shutdown"));
  }
  vorn::log::configure(vorn::log::Config{});
  // The threads left running end once released; the runtime's state is
  // kept for them.
  release.set_value();
  rt.reset();
  std::this_thread::sleep_for(100ms);
}

}  // namespace
}  // namespace vorn::rt
