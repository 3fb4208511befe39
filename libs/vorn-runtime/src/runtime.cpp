#include "vorn/runtime/runtime.hpp"

#include "asio_pch.hpp"
#include "blocking_pool.hpp"
#include "vorn/base/panic.hpp"
#include "vorn/log/log.hpp"
#include "vorn/runtime/detail/event_count.hpp"
#include "vorn/runtime/named_thread.hpp"

#include "vorn/runtime/limits.hpp"

#include <algorithm>
#include <list>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::rt {

namespace asio = boost::asio;

namespace {

const vorn::log::Logger& log() {
  static const vorn::log::Logger logger("Vorn::runtime");
  return logger;
}

// The runtime whose worker the current thread is (none elsewhere).
thread_local const Runtime::Impl* tls_worker_of = nullptr;

// The state of runtimes whose shutdown left threads running, kept (and
// reachable) for the rest of the process.
void keep_for_process(Runtime::Impl* impl) {
  static std::mutex m;
  static auto* kept = new std::vector<Runtime::Impl*>();
  std::lock_guard lock(m);
  kept->push_back(impl);
}

// A runtime whose shutdown left a task behind: the task's frame, never
// resumed nor destroyed, may own the runtime itself (an awaitable owns the
// runtime it runs on), so that runtime is kept, reachable, for the process.
void keep_runtime_for_process(std::shared_ptr<Runtime> runtime) {
  static std::mutex m;
  static auto* kept = new std::vector<std::shared_ptr<Runtime>>();
  std::lock_guard lock(m);
  kept->push_back(std::move(runtime));
}

// How long shutdown waits, after the drain, for the worker and blocking
// threads to end before it leaves the rest running.
constexpr Limit kRuntimeStop{"runtime_stop", std::chrono::milliseconds(2'000)};

// How long an idle blocking thread waits for work before it ends.
constexpr Limit kBlockingIdle{"blocking_idle", std::chrono::milliseconds(10'000)};
constexpr std::size_t kDefaultBlockingThreads = 512;

}  // namespace

struct TaskHandle::State {
  State(std::string n, asio::strand<asio::io_context::executor_type> s) : name(std::move(n)), strand(std::move(s)) {}
  std::string name;
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;  // used on the strand only
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};
  std::atomic<TaskOutcome> outcome{TaskOutcome::Completed};
  detail::EventCount done;
  std::function<void()> unregister;  // set once at spawn, before the task starts

  void finish(TaskOutcome o) {
    if (unregister) unregister();
    outcome.store(o);
    finished.store(true);
    done.notify_all();
  }
};

struct Runtime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<detail::BlockingPool> pool;
  std::vector<detail::NativeThread> workers;
  std::size_t worker_count = 0;
  std::vector<std::string> worker_names;
  // Workers whose loop has returned; guarded by stop_mutex.
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  std::vector<bool> worker_ended;
  // Set by a shutdown that left threads running: they may still use this
  // state, so it is kept for the rest of the process.
  bool abandoned = false;
  std::atomic<bool> shut_down{false};
  std::mutex shutdown_mutex;
  // What the first shutdown left running; guarded by shutdown_mutex.
  ShutdownReport report;
  // Live tasks, aborted by shutdown.
  std::mutex tasks_mutex;
  std::list<std::weak_ptr<TaskHandle::State>> tasks;

  [[nodiscard]] bool on_own_thread() const noexcept;
};

// ----- TaskHandle -----

void TaskHandle::abort() const {
  if (!state_ || state_->finished.load()) return;
  state_->abort_requested.store(true);
  auto s = state_;
  asio::post(s->strand, [s] { s->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::is_finished() const noexcept { return !state_ || state_->finished.load(); }

const std::string& TaskHandle::name() const {
  static const std::string empty;
  return state_ ? state_->name : empty;
}

Awaitable<TaskOutcome> TaskHandle::join() const {
  if (!state_) co_return TaskOutcome::Completed;
  auto s = state_;
  for (;;) {
    auto seen = s->done.generation();
    if (s->finished.load()) co_return s->outcome.load();
    co_await s->done.wait(seen);
  }
}

TaskOutcome TaskHandle::join_blocking() const {
  if (!state_) return TaskOutcome::Completed;
  for (;;) {
    auto seen = state_->done.generation();
    if (state_->finished.load()) return state_->outcome.load();
    state_->done.wait_blocking(seen);
  }
}

// ----- Runtime -----

std::shared_ptr<Runtime> Runtime::create(RuntimeOptions options) {
  return std::shared_ptr<Runtime>(new Runtime(std::move(options)));
}

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
  const std::size_t hw = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t workers = std::max<std::size_t>(2, options.worker_threads ? options.worker_threads : hw);
  const std::size_t blocking = options.blocking_threads ? options.blocking_threads : kDefaultBlockingThreads;
  impl_->work.emplace(asio::make_work_guard(impl_->io));
  impl_->pool.emplace(blocking, kBlockingIdle.get(), options.thread_name + "-blocking");
  impl_->worker_count = workers;
  impl_->worker_ended.assign(workers, false);
  for (std::size_t i = 0; i < workers; ++i) {
    Impl* impl = impl_.get();
    impl_->worker_names.push_back(options.thread_name + "-" + std::to_string(i));
    auto t = detail::NativeThread::start(impl_->worker_names.back(), 0, [impl, i] {
      tls_worker_of = impl;
      // Handlers never let exceptions escape (tasks and posts catch their
      // own), but keep a worker alive whatever happens.
      for (;;) {
        try {
          impl->io.run();
          break;
        } catch (...) {
          report_panic(std::current_exception());
          log().error("❌ runtime worker caught: {}", panic_payload_text(std::current_exception()));
        }
      }
      std::lock_guard lock(impl->stop_mutex);
      impl->worker_ended[i] = true;
      impl->stop_cv.notify_all();
    });
    if (!t) vorn::panic("failed to start the runtime: " + t.error().message());
    impl_->workers.push_back(std::move(*t));
  }
}

bool Runtime::Impl::on_own_thread() const noexcept { return tls_worker_of == this || pool->on_own_thread(); }

Runtime::~Runtime() {
  if (impl_->on_own_thread()) {
    // The last reference died inside a task: joining would wait on this very
    // thread. Stop the loop and leave the threads and state to the process.
    log().error("❌ runtime dropped on one of its own threads; its threads are left running down");
    impl_->work.reset();
    impl_->io.stop();
    (void)impl_.release();  // intentionally leaked: the workers still use it
    return;
  }
  (void)shutdown();
  if (impl_->abandoned) keep_for_process(impl_.release());
}

bool Runtime::on_worker_thread() const noexcept { return impl_ && tls_worker_of == impl_.get(); }
std::size_t Runtime::worker_count() const noexcept { return impl_->worker_count; }
std::size_t Runtime::blocking_thread_count() const { return impl_->pool->thread_count(); }
asio::io_context& Runtime::io_context() noexcept { return impl_->io; }
bool Runtime::is_shut_down() const noexcept { return impl_->shut_down.load(); }

bool Runtime::left_running() const {
  std::lock_guard lock(impl_->shutdown_mutex);
  return !impl_->report.clean();
}

ShutdownReport Runtime::shutdown() {
  if (impl_->on_own_thread()) vorn::panic("runtime shut down from one of its own threads");
  std::lock_guard lock(impl_->shutdown_mutex);
  if (impl_->shut_down.exchange(true)) return impl_->report;
  ShutdownReport& report = impl_->report;
  // Abort the live tasks first so that they unwind normally (guards released,
  // replies answered) while the workers still run.
  std::vector<std::shared_ptr<TaskHandle::State>> live;
  {
    std::lock_guard tl(impl_->tasks_mutex);
    for (auto& w : impl_->tasks)
      if (auto st = w.lock()) live.push_back(std::move(st));
  }
  for (auto& st : live) TaskHandle(st).abort();
  const auto deadline = std::chrono::steady_clock::now() + kRuntimeDrain.get();
  for (auto& st : live) {
    while (!st->finished.load() && std::chrono::steady_clock::now() < deadline) {
      auto seen = st->done.generation();
      if (st->finished.load()) break;
      st->done.wait_blocking_until(seen, deadline);
    }
    if (!st->finished.load()) {
      log().warn("⚠️ task '{}' did not stop before the runtime shut down", st->name);
      report.tasks.push_back(st->name);
    }
  }
  impl_->work.reset();
  impl_->io.stop();
  const auto stop_deadline = std::chrono::steady_clock::now() + kRuntimeStop.get();
  {
    std::unique_lock sl(impl_->stop_mutex);
    impl_->stop_cv.wait_until(sl, stop_deadline, [&] {
      return std::all_of(impl_->worker_ended.begin(), impl_->worker_ended.end(), [](bool e) { return e; });
    });
    for (std::size_t i = 0; i < impl_->workers.size(); ++i) {
      if (impl_->worker_ended[i]) {
        impl_->workers[i].join();
      } else {
        // Stuck in a blocking call inside a task step: it is detached and
        // left to the process, which keeps the state it uses.
        log().warn("⚠️ runtime worker '{}' still busy at shutdown; left running", impl_->worker_names[i]);
        { detail::NativeThread detached(std::move(impl_->workers[i])); }
        impl_->abandoned = true;
        ++report.busy_workers;
      }
    }
  }
  const auto left = std::max(stop_deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
  if (const std::size_t busy = impl_->pool->shutdown(std::chrono::ceil<std::chrono::milliseconds>(left)); busy > 0) {
    log().warn("⚠️ {} blocking job(s) still running at shutdown; left running", busy);
    impl_->abandoned = true;
    report.busy_blocking_jobs = busy;
  }
  // Tasks that did not stop are destroyed with the io_context, without
  // running (or, when threads were left running, never); their handles say
  // so now, so that nobody waits on them forever.
  for (auto& st : live)
    if (!st->finished.load()) st->finish(TaskOutcome::Aborted);
  if (!report.clean())
    if (auto self = weak_from_this().lock()) keep_runtime_for_process(std::move(self));
  return report;
}

namespace {

// The task body at its boundary. It only decides the outcome; the handle is
// told after the coroutine machinery has let go of the task (see spawn).
Awaitable<void> run_task(std::shared_ptr<TaskHandle::State> st, Awaitable<void> task) {
  if (st->abort_requested.load()) {
    st->outcome.store(TaskOutcome::Aborted);
    co_return;
  }
  try {
    co_await std::move(task);
    st->outcome.store(TaskOutcome::Completed);
  } catch (...) {
    auto e = std::current_exception();
    if (st->abort_requested.load() && is_cancellation(e)) {
      log().debug("task '{}' aborted", st->name);
      st->outcome.store(TaskOutcome::Aborted);
    } else {
      report_panic(e);
      log().error("❌ task '{}' panicked: {}", st->name, panic_payload_text(e));
      st->outcome.store(TaskOutcome::Panicked);
    }
  }
}

}  // namespace

TaskHandle Runtime::spawn(std::string name, Awaitable<void> task) {
  auto st = std::make_shared<TaskHandle::State>(std::move(name), asio::make_strand(impl_->io));
  if (impl_->shut_down.load()) {
    log().warn("⚠️ task '{}' not started: the runtime is shut down", st->name);
    st->finish(TaskOutcome::Aborted);
    return TaskHandle(std::move(st));
  }
  {
    std::lock_guard tl(impl_->tasks_mutex);
    auto it = impl_->tasks.insert(impl_->tasks.end(), st);
    Impl* impl = impl_.get();
    st->unregister = [impl, it] {
      std::lock_guard l(impl->tasks_mutex);
      impl->tasks.erase(it);
    };
  }
  // The completion runs while co_spawn still uses the task's cancellation
  // signal (inside st); posting the finish to the strand lets it let go
  // first, so a joiner dropping the last handle cannot free it under it.
  auto on_done = [st](std::exception_ptr) {
    asio::post(st->strand, [st] { st->finish(st->outcome.load()); });
  };
  asio::co_spawn(st->strand, run_task(st, std::move(task)),
                 asio::bind_cancellation_slot(st->signal.slot(), std::move(on_done)));
  return TaskHandle(std::move(st));
}

void Runtime::post(std::function<void()> fn) {
  if (impl_->shut_down.load()) {
    log().warn("⚠️ work posted after the runtime shut down was dropped");
    return;
  }
  asio::post(impl_->io, [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      report_panic(std::current_exception());
      log().error("❌ posted work panicked: {}", panic_payload_text(std::current_exception()));
    }
  });
}

Awaitable<void> Runtime::blocking_erased(std::function<void()> job) {
  auto* pool = &*impl_->pool;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [pool, job = std::move(job)](auto handler) mutable {
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // Held by pointer so that the pool's std::function can copy the job.
        auto hp = std::make_shared<std::decay_t<decltype(handler)>>(std::move(handler));
        pool->submit([job = std::move(job), ex, hp]() mutable {
          job();  // catches its own exceptions (detail::fill_slot)
          asio::post(ex, std::move(*hp));
        });
      },
      asio::use_awaitable);
}

Awaitable<void> Runtime::abandonable_erased(std::function<void()> job, std::function<void()> left) {
  auto* pool = &*impl_->pool;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [pool, job = std::move(job), left = std::move(left)](auto handler) mutable {
        using Handler = std::decay_t<decltype(handler)>;
        // The caller is resumed exactly once: by the job's end or by its
        // cancellation, whichever comes first.
        struct Pending {
          std::atomic<bool> claimed{false};
          std::optional<Handler> handler;
        };
        auto cancel_slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto pending = std::make_shared<Pending>();
        pending->handler.emplace(std::move(handler));
        auto resume = [pending, ex, cancel_slot](boost::system::error_code ec) mutable {
          if (pending->claimed.exchange(true)) return false;
          asio::post(ex, [pending, cancel_slot, ec]() mutable {
            // On the caller's executor, where cancellations are emitted.
            if (cancel_slot.is_connected()) cancel_slot.clear();
            Handler h = std::move(*pending->handler);
            pending->handler.reset();
            std::move(h)(ec);
          });
          return true;
        };
        if (cancel_slot.is_connected()) {
          cancel_slot.assign([resume](asio::cancellation_type type) mutable {
            if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) {
              (void)resume(asio::error::operation_aborted);
            }
          });
        }
        pool->submit([job = std::move(job), left = std::move(left), resume]() mutable {
          job();  // catches its own exceptions (detail::fill_slot)
          if (resume(boost::system::error_code{})) return;
          try {
            left();
          } catch (...) {
            report_panic(std::current_exception());
            log().error("❌ abandoned blocking job's hand-on panicked: {}", panic_payload_text(std::current_exception()));
          }
        });
      },
      asio::use_awaitable);
}

void Runtime::block_on_erased(Awaitable<void> a) {
  if (on_worker_thread()) vorn::panic("block_on called on a runtime worker thread");
  asio::io_context local;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(local, std::move(a), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  // Runs until no work is left: the coroutine, and anything it started on
  // this loop. Not stopped early: a thread completing a wait of ours may
  // still hold a counted reference to this loop for a moment after it.
  local.run();
  if (!done) vorn::panic("block_on: the coroutine was abandoned before it finished");
  if (error) std::rethrow_exception(error);
}

// ----- free functions -----

Awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

bool is_cancellation(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& s) {
    return s.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// ----- the process-wide runtime -----

namespace {
std::mutex& global_mutex() {
  static std::mutex m;
  return m;
}
struct GlobalSlot {
  std::shared_ptr<Runtime> handed;
  bool was_handed = false;
  std::shared_ptr<Runtime> override_rt;
  bool overridden = false;
};
GlobalSlot& global_slot() {
  static GlobalSlot s;
  return s;
}
}  // namespace

void set_global_runtime(std::shared_ptr<Runtime> rt) {
  {
    std::lock_guard lock(global_mutex());
    auto& s = global_slot();
    if (!s.was_handed) {
      s.was_handed = true;
      s.handed = std::move(rt);
      return;
    }
  }
  vorn::panic("runtime already handed to the shell");
}

std::shared_ptr<Runtime> global_runtime() {
  std::shared_ptr<Runtime> rt;
  {
    std::lock_guard lock(global_mutex());
    auto& s = global_slot();
    rt = s.overridden ? s.override_rt : s.handed;
  }
  if (!rt) vorn::panic("runtime not handed to the shell yet");
  return rt;
}

ScopedGlobalRuntime::ScopedGlobalRuntime(std::shared_ptr<Runtime> rt) {
  std::lock_guard lock(global_mutex());
  auto& s = global_slot();
  previous_ = s.overridden ? s.override_rt : nullptr;
  previous_overridden_ = s.overridden;
  s.override_rt = std::move(rt);
  s.overridden = true;
}

ScopedGlobalRuntime::~ScopedGlobalRuntime() {
  std::lock_guard lock(global_mutex());
  auto& s = global_slot();
  s.override_rt = std::move(previous_);
  s.overridden = previous_overridden_;
}

}  // namespace vorn::rt
