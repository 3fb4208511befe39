#pragma once
// The asynchronous result of the plugin interface: a one-shot value with a
// continuation, needing no runtime on either side.
//
// A producer (the plugin's asynchronous command handler, or a host service)
// makes a pair and completes the promise from any thread, at any time:
//
//   auto [promise, result] = vorn::plugin_api::make_async<std::string>();
//   std::thread([promise] { promise.resolve(R"({"ok":true})"); }).detach();  // see note
//   return std::move(result);
//
// The consumer either registers a continuation with then() (it runs exactly
// once: at once on the calling thread when the value is already there, else
// on the thread that completes the promise, so keep it short and hand real
// work elsewhere), or blocks in wait(). An AsyncResult made with deferred()
// runs its start function on the first then()/wait() call, on that thread;
// is_deferred() tells whether that is still to come, so a consumer that must
// not block can register on its own thread whenever no start is left to run.
//
// Cancellation is a request, never a forced stop: destroying (or cancel()ing)
// an AsyncResult whose value has not arrived sets `cancelled()` for the
// producer and runs the producer's on_cancel() callback once. A registered
// continuation is kept and still runs when the producer completes (or
// abandons) the operation, so resources it captures live until the producer
// is done with the operation.
//
// When every copy of an AsyncPromise is destroyed without a result, the
// operation completes with E::abandoned() ("asynchronous operation abandoned
// without a result"), so a consumer never waits for ever.
//
// Note for plugin authors: a thread you start must be joined before your
// shutdown() returns (or in your destructor): after that the host may unmap
// your library, and a thread still running its code would crash the process.
//
// Thread-safety: every member of both types may be called from any thread;
// a given AsyncResult object is used by one consumer at a time.

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vorn/plugin_api/error.hpp"

namespace vorn::plugin_api {

template <class T, class E = PluginError>
class AsyncPromise;
template <class T, class E = PluginError>
class AsyncResult;

namespace detail {

// Shared by both sides, and each side compiles these templates: a result made
// by a plugin is read by the host. The layout therefore stays as it is, and
// queries only read fields every version of this header has, so a plugin
// built against an earlier copy of it works with a host built against this one.
template <class T, class E>
struct AsyncState {
  using Value = std::expected<T, E>;

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Value> value;               // the result, until handed out
  bool completed = false;                   // a result (or abandonment) arrived
  bool cancelled = false;
  std::function<void(Value)> continuation;  // registered by then()
  std::function<void()> on_cancel;          // registered by the producer
  std::function<void(AsyncPromise<T, E>)> start;  // deferred start, run once

  // Returns false when a result was already given.
  bool complete(Value v) {
    std::function<void(Value)> cont;
    {
      std::lock_guard lock(mutex);
      if (completed) return false;
      completed = true;
      on_cancel = nullptr;
      if (continuation) {
        cont = std::move(continuation);
        continuation = nullptr;
      } else {
        value.emplace(std::move(v));
      }
    }
    changed.notify_all();
    if (cont) cont(std::move(v));
    return true;
  }

  void cancel() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      if (completed || cancelled) return;
      cancelled = true;
      hook = std::move(on_cancel);
      on_cancel = nullptr;
      if (start) {
        // Never started: nothing will ever produce a result.
        start = nullptr;
        completed = true;
        value.emplace(std::unexpected(E::abandoned()));
      }
    }
    changed.notify_all();
    if (hook) hook();
  }
};

// Held (shared) by every copy of one AsyncPromise; the last copy going away
// without a result abandons the operation.
template <class T, class E>
struct Producer {
  std::shared_ptr<AsyncState<T, E>> state;
  explicit Producer(std::shared_ptr<AsyncState<T, E>> s) : state(std::move(s)) {}
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;
  ~Producer() { state->complete(std::unexpected(E::abandoned())); }
};

}  // namespace detail

/// The producer side. Copyable; all copies complete the same operation, the
/// first completion wins and later ones are ignored.
template <class T, class E>
class AsyncPromise {
 public:
  AsyncPromise() = default;

  /// Gives the result; returns false when one was given before.
  bool complete(std::expected<T, E> v) const { return producer_->state->complete(std::move(v)); }
  bool resolve(T v) const { return complete(std::expected<T, E>(std::move(v))); }
  bool reject(E e) const { return complete(std::unexpected(std::move(e))); }

  /// True once the consumer dropped or cancelled the operation.
  [[nodiscard]] bool cancelled() const {
    std::lock_guard lock(producer_->state->mutex);
    return producer_->state->cancelled;
  }
  /// Runs `hook` once when the consumer cancels before a result was given
  /// (at once when that already happened). Replaces an earlier hook.
  void on_cancel(std::function<void()> hook) const {
    auto& s = *producer_->state;
    {
      std::lock_guard lock(s.mutex);
      if (s.completed) return;
      if (!s.cancelled) {
        s.on_cancel = std::move(hook);
        return;
      }
    }
    hook();
  }
  [[nodiscard]] bool valid() const noexcept { return producer_ != nullptr; }

 private:
  template <class, class>
  friend class AsyncResult;
  template <class U, class F>
  friend std::pair<AsyncPromise<U, F>, AsyncResult<U, F>> make_async();
  explicit AsyncPromise(std::shared_ptr<detail::AsyncState<T, E>> s)
      : producer_(std::make_shared<detail::Producer<T, E>>(std::move(s))) {}
  std::shared_ptr<detail::Producer<T, E>> producer_;
};

/// The consumer side. Move-only.
template <class T, class E>
class AsyncResult {
 public:
  using Value = std::expected<T, E>;

  AsyncResult() = default;
  AsyncResult(AsyncResult&& o) noexcept : state_(std::move(o.state_)) {}
  AsyncResult& operator=(AsyncResult&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  AsyncResult(const AsyncResult&) = delete;
  AsyncResult& operator=(const AsyncResult&) = delete;
  ~AsyncResult() { release(); }

  /// An operation that is complete already.
  [[nodiscard]] static AsyncResult ready(Value v) {
    auto s = std::make_shared<detail::AsyncState<T, E>>();
    s->completed = true;
    s->value.emplace(std::move(v));
    return AsyncResult(std::move(s));
  }
  /// An operation whose `start` runs on the first then()/wait(), on that
  /// thread; dropped unstarted, `start` never runs.
  [[nodiscard]] static AsyncResult deferred(std::function<void(AsyncPromise<T, E>)> start) {
    auto s = std::make_shared<detail::AsyncState<T, E>>();
    s->start = std::move(start);
    return AsyncResult(std::move(s));
  }

  [[nodiscard]] bool valid() const noexcept { return state_ != nullptr; }
  /// True when the result is there and not yet handed out.
  [[nodiscard]] bool is_ready() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }
  /// True while then() or wait() would run a start function: a result made
  /// with deferred() whose start has neither run nor been dropped by a
  /// cancel(). That start is the producer's code, runs on the calling thread
  /// and may block it. When this is false, then() runs no producer code: it
  /// registers the continuation, or runs it at once if the result is there.
  [[nodiscard]] bool is_deferred() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return static_cast<bool>(state_->start);
  }

  /// Registers the continuation (once per operation). It runs exactly once
  /// with the result; see the file comment for the thread it runs on.
  void then(std::function<void(Value)> continuation) {
    auto s = state_;
    if (!s) return;
    run_start(s);
    std::optional<Value> now;
    {
      std::lock_guard lock(s->mutex);
      if (s->value) {
        now.emplace(std::move(*s->value));
        s->value.reset();
      } else if (!s->completed) {
        s->continuation = std::move(continuation);
        return;
      } else {
        return;  // handed out before: nothing more to give
      }
    }
    continuation(std::move(*now));
  }

  /// Blocks the calling thread until the result is there and returns it.
  /// Never call it on a thread that the producer needs in order to finish.
  [[nodiscard]] Value wait() {
    auto s = state_;
    run_start(s);
    std::unique_lock lock(s->mutex);
    s->changed.wait(lock, [&] { return s->value.has_value() || (s->completed && !s->continuation); });
    if (!s->value) return std::unexpected(E::abandoned());
    Value v = std::move(*s->value);
    s->value.reset();
    return v;
  }

  /// Asks the producer to stop (see the file comment).
  void cancel() {
    if (state_) state_->cancel();
  }

 private:
  explicit AsyncResult(std::shared_ptr<detail::AsyncState<T, E>> s) : state_(std::move(s)) {}
  template <class U, class F>
  friend std::pair<AsyncPromise<U, F>, AsyncResult<U, F>> make_async();

  static void run_start(const std::shared_ptr<detail::AsyncState<T, E>>& s) {
    std::function<void(AsyncPromise<T, E>)> start;
    {
      std::lock_guard lock(s->mutex);
      start = std::move(s->start);
      s->start = nullptr;
    }
    if (start) start(AsyncPromise<T, E>(s));
  }
  void release() {
    if (state_) {
      state_->cancel();
      state_.reset();
    }
  }

  std::shared_ptr<detail::AsyncState<T, E>> state_;
};

/// Makes a connected promise and result.
template <class T, class E = PluginError>
[[nodiscard]] std::pair<AsyncPromise<T, E>, AsyncResult<T, E>> make_async() {
  auto s = std::make_shared<detail::AsyncState<T, E>>();
  return {AsyncPromise<T, E>(s), AsyncResult<T, E>(s)};
}

}  // namespace vorn::plugin_api
