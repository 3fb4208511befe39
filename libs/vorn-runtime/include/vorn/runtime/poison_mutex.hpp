#pragma once
// Blocking locks that remember a holder that failed.
//
//   PoisonMutex<PluginStore> store("plugin store mutex poisoned", std::move(s));
//   auto g = store.lock();
//   if (!g) return fail(fmt::format("Failed to lock registry: {}", g.error().detail()));
//   (*g)->save();
//
// A guard destroyed during stack unwinding (its holder is leaving by an
// exception) poisons the lock: every later lock() returns PoisonError until
// clear_poison(). The lock itself is released either way. For PoisonRwLock
// only a writer poisons (a failing reader cannot have left the value half
// changed).
//
// For synchronous code only: never hold one across a co_await (use
// AsyncMutex there). Thread-safety: all members from any thread.

#include "vorn/base/result.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::rt {

/// The generic text of a poisoned lock, as reported inside composed
/// messages ("Failed to lock registry: poisoned lock: another task failed inside").
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

class PoisonError {
 public:
  explicit PoisonError(std::string message) : message_(std::move(message)) {}
  /// The lock's own fixed text, e.g. "plugin store mutex poisoned".
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  /// The generic text, kPoisonedLockText.
  [[nodiscard]] static constexpr std::string_view detail() noexcept { return kPoisonedLockText; }

 private:
  std::string message_;
};

namespace detail {
// Releases a lock on destruction; poisons `flag` when destroyed by unwinding.
template <class Lock>
class PoisonGuardBase {
 public:
  PoisonGuardBase(Lock lock, std::atomic<bool>* flag, bool poisons)
      : lock_(std::move(lock)), flag_(flag), poisons_(poisons), entry_exceptions_(std::uncaught_exceptions()) {}
  PoisonGuardBase(PoisonGuardBase&& o) noexcept
      : lock_(std::move(o.lock_)),
        flag_(std::exchange(o.flag_, nullptr)),
        poisons_(o.poisons_),
        entry_exceptions_(o.entry_exceptions_) {}
  PoisonGuardBase& operator=(PoisonGuardBase&&) = delete;
  ~PoisonGuardBase() {
    if (flag_ && poisons_ && lock_.owns_lock() && std::uncaught_exceptions() > entry_exceptions_)
      flag_->store(true, std::memory_order_release);
  }

 private:
  Lock lock_;
  std::atomic<bool>* flag_;
  bool poisons_;
  int entry_exceptions_;
};
}  // namespace detail

template <class T>
class PoisonMutex {
 public:
  class Guard : detail::PoisonGuardBase<std::unique_lock<std::mutex>> {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    Guard(Guard&&) noexcept = default;

   private:
    friend class PoisonMutex;
    Guard(std::unique_lock<std::mutex> l, std::atomic<bool>* flag, T* v)
        : detail::PoisonGuardBase<std::unique_lock<std::mutex>>(std::move(l), flag, true), value_(v) {}
    T* value_;
  };

  template <class... A>
  explicit PoisonMutex(std::string poison_message, A&&... a)
      : message_(std::move(poison_message)), value_(std::forward<A>(a)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  /// Blocks until the lock is free. Poisoned: PoisonError (the lock is not
  /// held then).
  [[nodiscard]] Result<Guard, PoisonError> lock() {
    std::unique_lock l(m_);
    if (poisoned_.load(std::memory_order_acquire)) return fail(PoisonError(message_));
    return Guard(std::move(l), &poisoned_, &value_);
  }
  /// The guard even when poisoned, for code that can repair the value.
  [[nodiscard]] Guard lock_ignoring_poison() { return Guard(std::unique_lock(m_), &poisoned_, &value_); }
  [[nodiscard]] bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }
  [[nodiscard]] const std::string& poison_message() const noexcept { return message_; }

 private:
  std::string message_;
  std::mutex m_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

template <class T>
class PoisonRwLock {
 public:
  class ReadGuard : detail::PoisonGuardBase<std::shared_lock<std::shared_mutex>> {
   public:
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }
    ReadGuard(ReadGuard&&) noexcept = default;

   private:
    friend class PoisonRwLock;
    ReadGuard(std::shared_lock<std::shared_mutex> l, std::atomic<bool>* flag, const T* v)
        : detail::PoisonGuardBase<std::shared_lock<std::shared_mutex>>(std::move(l), flag, false), value_(v) {}
    const T* value_;
  };
  class WriteGuard : detail::PoisonGuardBase<std::unique_lock<std::shared_mutex>> {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    WriteGuard(WriteGuard&&) noexcept = default;

   private:
    friend class PoisonRwLock;
    WriteGuard(std::unique_lock<std::shared_mutex> l, std::atomic<bool>* flag, T* v)
        : detail::PoisonGuardBase<std::unique_lock<std::shared_mutex>>(std::move(l), flag, true), value_(v) {}
    T* value_;
  };

  template <class... A>
  explicit PoisonRwLock(std::string poison_message, A&&... a)
      : message_(std::move(poison_message)), value_(std::forward<A>(a)...) {}
  PoisonRwLock(const PoisonRwLock&) = delete;
  PoisonRwLock& operator=(const PoisonRwLock&) = delete;

  [[nodiscard]] Result<ReadGuard, PoisonError> read() {
    std::shared_lock l(m_);
    if (poisoned_.load(std::memory_order_acquire)) return fail(PoisonError(message_));
    return ReadGuard(std::move(l), &poisoned_, &value_);
  }
  [[nodiscard]] Result<WriteGuard, PoisonError> write() {
    std::unique_lock l(m_);
    if (poisoned_.load(std::memory_order_acquire)) return fail(PoisonError(message_));
    return WriteGuard(std::move(l), &poisoned_, &value_);
  }
  [[nodiscard]] bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }
  [[nodiscard]] const std::string& poison_message() const noexcept { return message_; }

 private:
  std::string message_;
  std::shared_mutex m_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace vorn::rt
