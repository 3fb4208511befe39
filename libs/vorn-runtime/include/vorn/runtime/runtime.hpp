#pragma once
// The process's asynchronous runtime.
//
// Worker threads run one shared io_context; a separate pool runs blocking
// work. Every asynchronous command and background task of the application is
// a detached task on it:
//
//   auto rt = vorn::rt::Runtime::create({});
//   auto h = rt->spawn("cleanup", cleanup());          // detached, caught at its boundary
//   rt->spawn("tick", [state]() -> Awaitable<void> { co_await state->run(); });
//   int n = co_await rt->spawn_blocking([] { return count_files(); });
//   rt->block_on(async_main(rt));                      // from the main thread
//
// Coroutine parameters are copied into the coroutine, references are not:
// pass by value (or keep the referenced object alive until the task ends).
//
// Threads: create/spawn/post/spawn_blocking are callable from any thread.
// block_on and shutdown must not be called from one of the runtime's own
// worker threads (that would wait on itself; it panics instead).

#include "vorn/runtime/awaitable.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace vorn::rt {

struct RuntimeOptions {
  /// Worker threads running the io_context; 0 = hardware concurrency.
  /// Never fewer than 2.
  std::size_t worker_threads = 0;
  /// Most threads of the blocking pool; 0 = 512. Threads are made when a
  /// job finds none idle and end after 10 s without work, so a job stuck in
  /// a blocking call does not hold up the others.
  std::size_t blocking_threads = 0;
  /// OS name prefix of the worker threads ("vorn-rt-0", ...) and of the
  /// blocking threads ("vorn-rt-blocking").
  std::string thread_name = "vorn-rt";
};

/// How a task ended.
enum class TaskOutcome {
  Completed,  // returned normally
  Panicked,   // an exception escaped; it was reported and logged
  Aborted,    // cancelled by TaskHandle::abort (or never started)
};

/// Handle of a spawned task. Copyable; dropping it does not stop the task.
/// Thread-safety: every member may be called from any thread.
class TaskHandle {
 public:
  TaskHandle() = default;

  /// Requests cancellation: the operation the task is awaiting (a sleep, a
  /// lock, a channel receive, an Asio operation) completes with
  /// operation_aborted and every later await throws, so the task unwinds.
  /// A task that has not started yet never runs. No-op once finished.
  void abort() const;
  [[nodiscard]] bool is_finished() const noexcept;
  [[nodiscard]] const std::string& name() const;

  /// Resumes when the task has ended; says how. Awaiting a default-
  /// constructed handle returns Completed at once.
  [[nodiscard]] Awaitable<TaskOutcome> join() const;
  /// The same from a non-runtime thread: blocks until the task has ended.
  TaskOutcome join_blocking() const;

  struct State;
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

/// What a Runtime::shutdown left running. Whatever is named here may still
/// read the runtime's state and whatever its tasks and jobs hold, so the
/// owner must not free any of it, and the process must end without running
/// static destructors (`_exit`) rather than by `exit`.
struct ShutdownReport {
  /// Tasks that did not stop within the drain (by name).
  std::vector<std::string> tasks;
  /// Worker threads still inside a step when the stop limit ran out.
  std::size_t busy_workers = 0;
  /// Blocking jobs still running when the stop limit ran out.
  std::size_t busy_blocking_jobs = 0;

  [[nodiscard]] bool clean() const noexcept { return tasks.empty() && busy_workers == 0 && busy_blocking_jobs == 0; }
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  /// Starts the worker threads and the blocking pool. Failure to start a
  /// thread is fatal (panic), as nothing can run without the runtime.
  [[nodiscard]] static std::shared_ptr<Runtime> create(RuntimeOptions options = {});
  ~Runtime();  // shutdown(); see there
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Runs `task` as a detached task on the workers. Whatever escapes it is
  /// caught at the task boundary, reported through vorn::report_panic and
  /// logged (target "Vorn::runtime"); the process goes on. Each task runs on
  /// its own strand: its steps never run in parallel with each other.
  TaskHandle spawn(std::string name, Awaitable<void> task);

  /// The same for a callable returning Awaitable<void>, kept alive for the
  /// whole task. Use this for lambdas with captures: a coroutine lambda
  /// called in place (`spawn("x", [=]() -> Awaitable<void> {...}())`) dies
  /// at the end of the statement and leaves the task reading freed captures.
  template <class F>
    requires std::is_invocable_r_v<Awaitable<void>, F&>
  TaskHandle spawn(std::string name, F fn);

  /// Runs `fn` on the blocking pool and resumes the caller on its own
  /// executor with fn's result; an exception from fn is rethrown in the
  /// caller. The call itself cannot be cancelled (fn runs to its end; the
  /// caller then sees the cancellation at its next await). The awaitable
  /// owns the runtime (a reference taken here, at the call), so
  /// `rt::global_runtime()->spawn_blocking(...)` stays valid whoever drops
  /// the runtime meanwhile.
  template <class F>
  [[nodiscard]] Awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn);

  /// Like spawn_blocking, for a job that may outlast its caller: when the
  /// caller is cancelled (a task abort, a runtime shutdown) while fn runs,
  /// it resumes at once with the cancellation instead of waiting, and fn
  /// runs to its end on its own; then `left` is called on the blocking
  /// thread with fn's result (with nothing for a void fn), which nobody
  /// else receives. fn and left must own everything they use.
  template <class F, class L>
  [[nodiscard]] Awaitable<std::invoke_result_t<F&>> spawn_blocking_abandonable(F fn, L left);

  /// Runs `a` to completion on the calling thread (which drives a private
  /// event loop meanwhile) and returns its value or rethrows its exception.
  /// Tasks it spawns run on the workers; coroutines it starts on its own
  /// executor (co_spawn on this_coro::executor) are waited for too. For the
  /// main thread and other non-runtime threads; panics on a worker thread.
  template <class T>
  T block_on(Awaitable<T> a);

  /// Runs fn on a worker thread. An exception from fn is reported and logged.
  void post(std::function<void()> fn);

  /// Orderly stop, bounded: aborts every live task and gives them up to
  /// kRuntimeDrain (2 s) to unwind, then stops the workers and the blocking
  /// pool (queued jobs are dropped) and waits up to 2 s more (the limit
  /// named "runtime_stop") for their threads to end. Tasks still unfinished
  /// are destroyed without running further: their stack objects are
  /// destroyed, no exception is thrown into them. What does not end in time
  /// (a task, a worker stuck in a blocking call, a blocking job) is logged
  /// by name under "Vorn::runtime" and left running; the runtime's state
  /// then stays for the rest of the process, so those threads never touch
  /// freed memory.
  /// Idempotent: a later call returns the first call's report. After it,
  /// spawn and post are ignored (logged). Panics on one of the runtime's
  /// own threads (worker or blocking).
  ///
  /// The owner of a runtime whose tasks hold references to it (every
  /// spawn_blocking does, while it runs) calls this itself before letting
  /// go: only then do those references end on the tasks' own threads while
  /// the owner's reference keeps the runtime, instead of the runtime being
  /// destroyed on one of its own threads, which can join none of them.
  ShutdownReport shutdown();
  [[nodiscard]] bool is_shut_down() const noexcept;
  /// True once a shutdown has left something running (its report was not
  /// clean).
  [[nodiscard]] bool left_running() const;

  /// True on one of this runtime's worker threads (not its blocking threads).
  [[nodiscard]] bool on_worker_thread() const noexcept;
  [[nodiscard]] std::size_t worker_count() const noexcept;
  /// Threads the blocking pool has right now (diagnostics and tests).
  [[nodiscard]] std::size_t blocking_thread_count() const;

  /// The workers' io_context, for Asio objects (sockets, timers) that should
  /// run on the runtime. Include the Asio headers you need yourself.
  [[nodiscard]] boost::asio::io_context& io_context() noexcept;

  struct Impl;

 private:
  explicit Runtime(RuntimeOptions options);
  [[nodiscard]] Awaitable<void> blocking_erased(std::function<void()> job);
  [[nodiscard]] Awaitable<void> abandonable_erased(std::function<void()> job, std::function<void()> left);
  template <class F>
  static Awaitable<std::invoke_result_t<F&>> run_blocking(std::shared_ptr<Runtime> self, F fn);
  template <class F, class L>
  static Awaitable<std::invoke_result_t<F&>> run_abandonable(std::shared_ptr<Runtime> self, F fn, L left);
  void block_on_erased(Awaitable<void> a);
  std::unique_ptr<Impl> impl_;
};

// ----- the process-wide runtime -----

/// Hands the runtime to the application shell, once per process. A second
/// call panics with "runtime already handed to the shell". Thread-safe.
void set_global_runtime(std::shared_ptr<Runtime> rt);

/// The runtime handed over with set_global_runtime (or a test override).
/// Panics with "runtime not handed to the shell yet" when there is none.
[[nodiscard]] std::shared_ptr<Runtime> global_runtime();

/// Tests: makes global_runtime() return `rt` for this object's lifetime
/// (nestable), without touching the once-only hand-off.
class ScopedGlobalRuntime {
 public:
  explicit ScopedGlobalRuntime(std::shared_ptr<Runtime> rt);
  ~ScopedGlobalRuntime();
  ScopedGlobalRuntime(const ScopedGlobalRuntime&) = delete;
  ScopedGlobalRuntime& operator=(const ScopedGlobalRuntime&) = delete;

 private:
  std::shared_ptr<Runtime> previous_;
  bool previous_overridden_ = false;
};

// ----- template definitions -----

namespace detail {

template <class R>
struct BlockingSlot {
  std::optional<R> value;
  std::exception_ptr error;
  R take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};
template <>
struct BlockingSlot<void> {
  std::exception_ptr error;
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

template <class F, class R>
void fill_slot(F& fn, BlockingSlot<R>& slot) {
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
    } else {
      slot.value.emplace(fn());
    }
  } catch (...) {
    slot.error = std::current_exception();
  }
}

template <class F>
Awaitable<void> invoke_owned(F fn) {
  co_await fn();  // fn lives in this frame until the task ends
}

template <class T>
Awaitable<void> store_result(Awaitable<T> a, BlockingSlot<T>& slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(a);
  } else {
    slot.value.emplace(co_await std::move(a));
  }
}

}  // namespace detail

template <class F>
Awaitable<std::invoke_result_t<F&>> Runtime::spawn_blocking(F fn) {
  // Not a coroutine itself: the reference is taken now, while the caller
  // still holds the runtime, not when the lazy awaitable first runs.
  return run_blocking(shared_from_this(), std::move(fn));
}

template <class F>
Awaitable<std::invoke_result_t<F&>> Runtime::run_blocking(std::shared_ptr<Runtime> self, F fn) {
  using R = std::invoke_result_t<F&>;
  auto slot = std::make_shared<detail::BlockingSlot<R>>();
  auto shared_fn = std::make_shared<F>(std::move(fn));
  // Named, not a temporary inside the co_await (runtime README,
  // "Temporaries in co_await").
  std::function<void()> job = [slot, shared_fn] { detail::fill_slot(*shared_fn, *slot); };
  auto running = self->blocking_erased(std::move(job));
  co_await std::move(running);
  co_return slot->take();
}

template <class F, class L>
Awaitable<std::invoke_result_t<F&>> Runtime::spawn_blocking_abandonable(F fn, L left) {
  return run_abandonable(shared_from_this(), std::move(fn), std::move(left));
}

template <class F, class L>
Awaitable<std::invoke_result_t<F&>> Runtime::run_abandonable(std::shared_ptr<Runtime> self, F fn, L left) {
  using R = std::invoke_result_t<F&>;
  auto slot = std::make_shared<detail::BlockingSlot<R>>();
  auto shared_fn = std::make_shared<F>(std::move(fn));
  auto shared_left = std::make_shared<L>(std::move(left));
  std::function<void()> job = [slot, shared_fn] { detail::fill_slot(*shared_fn, *slot); };
  // Only when the caller has gone: the result is handed on, never dropped
  // unseen. A job that threw leaves nothing to hand on.
  std::function<void()> on_left = [slot, shared_left] {
    if (slot->error) return;
    if constexpr (std::is_void_v<R>) {
      (*shared_left)();
    } else {
      (*shared_left)(std::move(*slot->value));
    }
  };
  auto running = self->abandonable_erased(std::move(job), std::move(on_left));
  co_await std::move(running);
  co_return slot->take();
}

template <class F>
  requires std::is_invocable_r_v<Awaitable<void>, F&>
TaskHandle Runtime::spawn(std::string name, F fn) {
  return spawn(std::move(name), detail::invoke_owned(std::move(fn)));
}

template <class T>
T Runtime::block_on(Awaitable<T> a) {
  detail::BlockingSlot<T> slot;
  block_on_erased(detail::store_result(std::move(a), slot));
  return slot.take();
}

}  // namespace vorn::rt
