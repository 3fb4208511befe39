#pragma once
// Dedicated threads with a name and a stack size ("stderr-tee",
// "vorn-plugin-dlopen", the context builder with its 8 MiB stack, ...).
//
//   auto h = vorn::rt::run_on_named_thread("vorn-plugin-dlopen", 0, [&] { return load(path); });
//   if (!h) return fail(h.error().message());
//   auto loaded = h->join();     // Result<R, ThreadPanic>
//
// The OS keeps 15 bytes of a thread name; the full name stays readable
// through current_thread_name() on that thread and JoinHandle::name().
// An exception escaping fn is caught at the thread boundary, reported through
// vorn::report_panic and handed to join() as a ThreadPanic.
//
// Thread-safety: a JoinHandle is used by one thread at a time; join() and
// wait_for() must not be called from the thread itself. Dropping a handle
// without joining detaches the thread.

#include "vorn/base/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vorn::rt {

/// Creating the thread failed; message() names the thread and the cause.
struct SpawnError {
  std::string text;
  [[nodiscard]] const std::string& message() const noexcept { return text; }
};

/// What escaped a named thread's function.
struct ThreadPanic {
  std::exception_ptr error;
  /// The exception's text (vorn::panic_payload_text).
  [[nodiscard]] std::string message() const;
};

namespace detail {

// The OS thread, joined or detached exactly once.
class NativeThread {
 public:
  NativeThread() = default;
  NativeThread(NativeThread&& o) noexcept : handle_(std::exchange(o.handle_, 0)) {}
  NativeThread& operator=(NativeThread&&) = delete;
  ~NativeThread();  // detaches when not joined
  void join();
  [[nodiscard]] bool joinable() const noexcept { return handle_ != 0; }
  [[nodiscard]] static Result<NativeThread, SpawnError> start(const std::string& name, std::size_t stack_bytes,
                                                             std::function<void()> body);

 private:
  unsigned long handle_ = 0;  // pthread_t
};

// Runs fn with the thread-boundary rules: exception reported, then stored.
void run_thread_body(const std::function<void()>& fn, std::exception_ptr& error);

template <class R>
struct ThreadResult {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;
};

}  // namespace detail

template <class R>
class JoinHandle {
 public:
  JoinHandle(std::string name, detail::NativeThread t, std::shared_ptr<detail::ThreadResult<R>> r)
      : name_(std::move(name)), thread_(std::move(t)), result_(std::move(r)) {}
  JoinHandle(JoinHandle&&) noexcept = default;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] bool is_finished() const {
    std::lock_guard lock(result_->m);
    return result_->done;
  }
  /// Waits up to `limit` for fn to return; true when it has.
  [[nodiscard]] bool wait_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(result_->m);
    return result_->cv.wait_for(lock, limit, [&] { return result_->done; });
  }
  /// Waits for the thread to end; fn's result, or what escaped it. Once.
  [[nodiscard]] Result<R, ThreadPanic> join() {
    thread_.join();
    if (result_->error) return fail(ThreadPanic{result_->error});
    if constexpr (std::is_void_v<R>) {
      return {};
    } else {
      return std::move(*result_->value);
    }
  }

 private:
  std::string name_;
  detail::NativeThread thread_;
  std::shared_ptr<detail::ThreadResult<R>> result_;
};

/// Starts fn on a new thread called `name` with a stack of `stack_bytes`
/// (0: the system default; otherwise rounded up to the page size and to the
/// system minimum). Any thread may call it.
template <class F>
[[nodiscard]] Result<JoinHandle<std::invoke_result_t<F&>>, SpawnError> run_on_named_thread(std::string name,
                                                                                        std::size_t stack_bytes,
                                                                                        F fn) {
  using R = std::invoke_result_t<F&>;
  auto result = std::make_shared<detail::ThreadResult<R>>();
  auto shared_fn = std::make_shared<F>(std::move(fn));
  auto body = [result, shared_fn] {
    std::exception_ptr error;
    detail::run_thread_body(
        [&] {
          if constexpr (std::is_void_v<R>) {
            (*shared_fn)();
            result->value.emplace(true);
          } else {
            result->value.emplace((*shared_fn)());
          }
        },
        error);
    {
      std::lock_guard lock(result->m);
      result->error = error;
      result->done = true;
    }
    result->cv.notify_all();
  };
  auto t = detail::NativeThread::start(name, stack_bytes, std::move(body));
  if (!t) return fail(std::move(t).error());
  return JoinHandle<R>(std::move(name), std::move(*t), std::move(result));
}

/// The full name given to run_on_named_thread for a thread made that way
/// (or set with set_current_thread_name), else the OS name, else "".
[[nodiscard]] std::string current_thread_name();

/// Names the calling thread (the OS gets the first 15 bytes).
void set_current_thread_name(const std::string& name);

/// True on the process's main thread (the thread whose id is the process id,
/// which also holds in a forked child for the thread that forked).
[[nodiscard]] bool is_main_thread() noexcept;

}  // namespace vorn::rt
