#pragma once
// A latest-value (watch) channel: one sender holds a value, any number of
// receivers read it and wait for it to change.
//
//   auto [tx, rx] = vorn::rt::watch<bool>(false);
//   tx.send(true);                        // any thread; fails when no receiver is left
//   if (rx.borrow()) stop();              // the current value (a copy)
//   auto c = co_await rx.changed();       // waits for a value this receiver has not seen
//   if (!c) /* the sender is gone */;
//
// Each receiver remembers the version it has seen: `changed()` returns at
// once when a newer value was sent since (several sends count as one change),
// and fails with RecvError once the sender is gone and nothing newer is left.
// `borrow()` marks nothing; `borrow_and_mark()` marks the value seen.
//
// Thread-safety: sender and receivers may be used from any thread; one
// object is not itself shared between threads without a lock (copy the
// receiver instead). Awaiting a change is cancellable.

#include "vorn/base/result.hpp"
#include "vorn/runtime/channel.hpp"
#include "vorn/runtime/detail/event_count.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace vorn::rt {

namespace detail {
template <class T>
struct WatchCore {
  explicit WatchCore(T v) : value(std::move(v)) {}
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::size_t receivers = 1;
  EventCount changes;  // advanced on send and when the sender leaves
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> c) : core_(std::move(c)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  /// Replaces the value and wakes the receivers; with no receiver left the
  /// value is not stored and comes back (Closed).
  Result<void, SendError<T>> send(T value) {
    if (!core_) return fail(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    {
      std::unique_lock lock(core_->m);
      if (core_->receivers == 0) {
        lock.unlock();
        return fail(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
      }
      std::swap(core_->value, value);
      ++core_->version;
    }
    core_->changes.notify_all();
    return {};
  }
  /// Replaces the value whether or not anyone is listening; returns the old one.
  T send_replace(T value) {
    {
      std::lock_guard lock(core_->m);
      std::swap(core_->value, value);
      ++core_->version;
    }
    core_->changes.notify_all();
    return value;
  }
  [[nodiscard]] T borrow() const {
    std::lock_guard lock(core_->m);
    return core_->value;
  }
  /// A new receiver that has seen the current value.
  [[nodiscard]] WatchReceiver<T> subscribe() const;
  [[nodiscard]] std::size_t receiver_count() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->m);
    return core_->receivers;
  }
  /// True when no receiver is left.
  [[nodiscard]] bool is_closed() const { return receiver_count() == 0; }

 private:
  void release() noexcept {
    if (!core_) return;
    {
      std::lock_guard lock(core_->m);
      core_->sender_gone = true;
    }
    core_->changes.notify_all();
    core_.reset();
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> c, std::uint64_t seen) : core_(std::move(c)), seen_(seen) {}
  WatchReceiver(const WatchReceiver& o) : core_(o.core_), seen_(o.seen_) {
    if (core_) {
      std::lock_guard lock(core_->m);
      ++core_->receivers;
    }
  }
  WatchReceiver(WatchReceiver&& o) noexcept : core_(std::move(o.core_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(core_, o.core_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() { release(); }

  /// A copy of the current value.
  [[nodiscard]] T borrow() const {
    std::lock_guard lock(core_->m);
    return core_->value;
  }
  /// A copy of the current value, which this receiver has now seen.
  [[nodiscard]] T borrow_and_mark() {
    std::lock_guard lock(core_->m);
    seen_ = core_->version;
    return core_->value;
  }
  /// True when a value newer than the one seen was sent.
  [[nodiscard]] bool has_changed() const {
    std::lock_guard lock(core_->m);
    return core_->version != seen_;
  }
  /// True when the sender is gone: the value can no longer change.
  [[nodiscard]] bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->m);
    return core_->sender_gone;
  }
  /// Waits for a value not yet seen and marks it seen; RecvError when the
  /// sender is gone first.
  [[nodiscard]] Awaitable<Result<void, RecvError>> changed() {
    for (;;) {
      std::uint64_t gen = 0;
      switch (poll(gen)) {
        case detail::Take::Got:
          co_return Result<void, RecvError>{};
        case detail::Take::Closed:
          co_return fail(RecvError{});
        case detail::Take::Empty:
          break;
      }
      auto waiting = core_->changes.wait(gen);  // named: see README, "Temporaries in co_await"
      co_await std::move(waiting);
    }
  }
  /// The same, blocking a non-runtime thread.
  [[nodiscard]] Result<void, RecvError> blocking_changed() {
    for (;;) {
      std::uint64_t gen = 0;
      switch (poll(gen)) {
        case detail::Take::Got:
          return {};
        case detail::Take::Closed:
          return fail(RecvError{});
        case detail::Take::Empty:
          break;
      }
      core_->changes.wait_blocking(gen);
    }
  }

 private:
  detail::Take poll(std::uint64_t& gen) {
    if (!core_) return detail::Take::Closed;
    std::lock_guard lock(core_->m);
    if (core_->version != seen_) {
      seen_ = core_->version;
      return detail::Take::Got;
    }
    if (core_->sender_gone) return detail::Take::Closed;
    gen = core_->changes.generation();
    return detail::Take::Empty;
  }
  void release() noexcept {
    auto core = std::move(core_);  // the lock is released before the core can go
    if (!core) return;
    std::lock_guard lock(core->m);
    --core->receivers;
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(core_->m);
  ++core_->receivers;
  return WatchReceiver<T>(core_, core_->version);
}

/// A watch channel holding `initial`; the receiver has seen it.
template <class T>
[[nodiscard]] std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  return {WatchSender<T>(core), WatchReceiver<T>(core, 0)};
}

}  // namespace vorn::rt
