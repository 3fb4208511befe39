#pragma once
// An asynchronous, FIFO-fair mutex for coroutines.
//
//   vorn::rt::AsyncMutex m;
//   { auto guard = co_await m.lock(); ...; }   // released when the guard dies
//
// Waiters get the lock in the order they asked. Unlocking hands the lock
// straight to the first waiter (no barging). A waiter whose task is aborted
// leaves the queue without taking the lock; a hand-off already made to it is
// passed on to the next waiter, so no hand-off is lost.
//
// Thread-safety: lock/try_lock from any coroutine on any executor; guards
// may be released on any thread. Never hold a guard across a call into
// plugin code or an await on another task.

#include "vorn/runtime/awaitable.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace vorn::rt {

class AsyncMutex;

/// Owns the lock of an AsyncMutex; movable; unlocks on destruction.
class AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  AsyncMutexGuard(AsyncMutexGuard&& o) noexcept : core_(std::move(o.core_)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept;
  ~AsyncMutexGuard() { unlock(); }
  /// Releases early (idempotent).
  void unlock() noexcept;
  [[nodiscard]] bool owns_lock() const noexcept { return core_ != nullptr; }

  struct Core;
  explicit AsyncMutexGuard(std::shared_ptr<Core> c) : core_(std::move(c)) {}

 private:
  std::shared_ptr<Core> core_;
};

class AsyncMutex {
 public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Resumes holding the lock. Cancellable (throws operation_aborted).
  [[nodiscard]] Awaitable<AsyncMutexGuard> lock();
  /// The lock if it is free and nobody is queued, else nullopt.
  [[nodiscard]] std::optional<AsyncMutexGuard> try_lock();
  [[nodiscard]] bool is_locked() const noexcept;
  /// Coroutines queued for the lock (diagnostics and tests).
  [[nodiscard]] std::size_t waiter_count() const noexcept;

 private:
  std::shared_ptr<AsyncMutexGuard::Core> core_;
};

/// A value reached only through an AsyncMutex.
///
///   AsyncMutexGuarded<Registry> reg;
///   auto g = co_await reg.lock();  g->add(...);
template <class T>
class AsyncMutexGuarded {
 public:
  class Guard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    void unlock() noexcept { lock_.unlock(); value_ = nullptr; }

   private:
    friend class AsyncMutexGuarded;
    Guard(AsyncMutexGuard g, T* v) : lock_(std::move(g)), value_(v) {}
    AsyncMutexGuard lock_;
    T* value_;
  };

  template <class... A>
  explicit AsyncMutexGuarded(A&&... a) : value_(std::forward<A>(a)...) {}

  [[nodiscard]] Awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }
  [[nodiscard]] std::optional<Guard> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace vorn::rt
