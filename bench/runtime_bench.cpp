// Runtime costs: spawning a task and seeing it finish, and passing an
// AsyncMutex from one task to another.
#include "vorn/runtime/async_mutex.hpp"
#include "vorn/runtime/channel.hpp"
#include "vorn/runtime/runtime.hpp"

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

using vorn::rt::AsyncMutex;
using vorn::rt::Awaitable;
using vorn::rt::Runtime;

std::shared_ptr<Runtime> bench_runtime() {
  static auto rt = Runtime::create({.worker_threads = 4});
  return rt;
}

Awaitable<void> empty_task() { co_return; }

// From the main thread: spawn, then block until the task has finished.
void BM_SpawnAndJoinFromThread(benchmark::State& state) {
  auto rt = bench_runtime();
  for (auto _ : state) {
    auto h = rt->spawn("bench", empty_task());
    benchmark::DoNotOptimize(h.join_blocking());
  }
}
BENCHMARK(BM_SpawnAndJoinFromThread)->UseRealTime();

// From inside a task: spawn, then co_await its completion.
void BM_SpawnAndJoinFromTask(benchmark::State& state) {
  auto rt = bench_runtime();
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    auto driver = rt->spawn("driver", [](Runtime* r) -> Awaitable<void> {
      for (int i = 0; i < kBatch; ++i) co_await r->spawn("bench", empty_task()).join();
    }(rt.get()));
    driver.join_blocking();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SpawnAndJoinFromTask)->UseRealTime();

// Uncontended lock and unlock in one coroutine.
void BM_AsyncMutexUncontended(benchmark::State& state) {
  auto rt = bench_runtime();
  AsyncMutex m;
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    rt->block_on([](AsyncMutex* mu) -> Awaitable<void> {
      for (int i = 0; i < kBatch; ++i) {
        auto g = co_await mu->lock();
        benchmark::DoNotOptimize(g.owns_lock());
      }
    }(&m));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AsyncMutexUncontended)->UseRealTime();

// Two tasks take turns: each acquire after the first is a hand-off from the
// other task (FIFO), so this measures unlock -> waiter resumed.
void BM_AsyncMutexHandOff(benchmark::State& state) {
  auto rt = bench_runtime();
  constexpr int kRounds = 1000;
  for (auto _ : state) {
    AsyncMutex m;
    auto g = m.try_lock();
    auto worker = [](AsyncMutex* mu) -> Awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await mu->lock();
        // Wait until the other task has queued so the release is a hand-off.
        while (mu->waiter_count() == 0 && i + 1 < kRounds) co_await vorn::rt::sleep_for({});
      }
    };
    auto a = rt->spawn("a", worker(&m));
    auto b = rt->spawn("b", worker(&m));
    while (m.waiter_count() < 2) {
    }
    g->unlock();
    a.join_blocking();
    b.join_blocking();
  }
  state.SetItemsProcessed(state.iterations() * 2 * kRounds);
}
BENCHMARK(BM_AsyncMutexHandOff)->UseRealTime();

// One-shot reply from a task to a waiting task.
void BM_OneshotRoundTrip(benchmark::State& state) {
  auto rt = bench_runtime();
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    auto driver = rt->spawn("driver", [](Runtime* r) -> Awaitable<void> {
      for (int i = 0; i < kBatch; ++i) {
        auto [tx, rx] = vorn::rt::oneshot<int>();
        r->spawn("reply", [](vorn::rt::OneshotSender<int> s) -> Awaitable<void> {
          (void)s.send(1);
          co_return;
        }(std::move(tx)));
        benchmark::DoNotOptimize(co_await rx.recv());
      }
    }(rt.get()));
    driver.join_blocking();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_OneshotRoundTrip)->UseRealTime();

// spawn_blocking from a task: to a pool thread and back to the task.
void BM_SpawnBlockingRoundTrip(benchmark::State& state) {
  auto rt = bench_runtime();
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    auto driver = rt->spawn("driver", [](Runtime* r) -> Awaitable<void> {
      for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(co_await r->spawn_blocking([i] { return i; }));
    }(rt.get()));
    driver.join_blocking();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SpawnBlockingRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
