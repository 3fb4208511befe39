#pragma once
// A lossy broadcast channel: every receiver gets every value sent after it
// subscribed, while it keeps up.
//
//   auto [tx, rx] = vorn::rt::broadcast<Event>(100);  // holds 128 (next power of two)
//   tx.send(ev);                                      // any thread, never waits
//   auto rx2 = tx.subscribe();                        // sees what is sent from now on
//   auto v = co_await rx.recv();
//   if (!v && v.error().kind == BroadcastRecvError::Kind::Lagged) log(v.error().lost);
//
// The channel holds the last `capacity` values (the capacity rounded up to a
// power of two). A receiver that falls further behind loses the oldest ones:
// its next receive fails once with Lagged and the number it lost, then goes
// on with the oldest value still held. Values are copied out to each
// receiver, so T must be copyable.
//
// Senders are copyable; the channel closes when the last sender is gone, and
// receivers then drain what is held before they see Closed. A send with no
// receiver at all keeps nothing and gives the value back.
//
// Thread-safety: senders and receivers may be used from any thread; one
// object is not itself shared between threads without a lock (copy the
// sender, subscribe another receiver). Awaiting a receive is cancellable.

#include "vorn/base/result.hpp"
#include "vorn/runtime/channel.hpp"
#include "vorn/runtime/detail/event_count.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::rt {

/// A failed broadcast receive: the channel is closed and drained, or the
/// receiver fell behind and `lost` values were skipped.
struct BroadcastRecvError {
  enum class Kind { Closed, Lagged };
  Kind kind;
  std::uint64_t lost = 0;
  [[nodiscard]] std::string_view message() const noexcept {
    return kind == Kind::Closed ? "channel closed" : "receiver lagged";
  }
};

/// try_recv's outcome when no value is returned.
struct BroadcastTryRecvError {
  enum class Kind { Empty, Closed, Lagged };
  Kind kind;
  std::uint64_t lost = 0;
};

namespace detail {
template <class T>
struct BroadcastCore {
  explicit BroadcastCore(std::size_t cap)
      : ring(std::bit_ceil(cap == 0 ? std::size_t{1} : cap)), mask(ring.size() - 1) {}
  std::mutex m;
  std::vector<std::optional<T>> ring;
  std::size_t mask;
  std::uint64_t sent = 0;  // values ever stored; value n sits at ring[n & mask]
  std::size_t senders = 1;
  std::size_t receivers = 1;
  EventCount items;  // advanced on send and when the last sender leaves

  [[nodiscard]] std::uint64_t oldest() const noexcept { return sent > ring.size() ? sent - ring.size() : 0; }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> c) : core_(std::move(c)) {}
  BroadcastSender(const BroadcastSender& o) : core_(o.core_) {
    if (core_) {
      std::lock_guard lock(core_->m);
      ++core_->senders;
    }
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  /// Stores the value for every current receiver, overwriting the oldest one
  /// when the channel is full. Returns how many receivers there are; with
  /// none the value comes back (Closed). Never waits.
  Result<std::size_t, SendError<T>> send(T value) {
    if (!core_) return fail(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    std::optional<T> overwritten;  // destroyed outside the lock
    std::size_t receivers;
    {
      std::lock_guard lock(core_->m);
      receivers = core_->receivers;
      if (receivers == 0) return fail(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
      auto& slot = core_->ring[core_->sent & core_->mask];
      overwritten.swap(slot);
      slot.emplace(std::move(value));
      ++core_->sent;
    }
    core_->items.notify_all();
    return receivers;
  }
  /// A new receiver that gets the values sent from now on.
  [[nodiscard]] BroadcastReceiver<T> subscribe() const;
  [[nodiscard]] std::size_t receiver_count() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->m);
    return core_->receivers;
  }
  /// The number of values the channel holds (the rounded capacity).
  [[nodiscard]] std::size_t capacity() const noexcept { return core_ ? core_->ring.size() : 0; }

 private:
  void release() noexcept {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->m);
      last = --core_->senders == 0;
    }
    if (last) core_->items.notify_all();
    core_.reset();
  }
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> c, std::uint64_t next)
      : core_(std::move(c)), next_(next) {}
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : core_(std::move(o.core_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  /// The next value; Lagged (once, with the number lost) after falling
  /// behind; Closed when every sender is gone and nothing is left.
  [[nodiscard]] Awaitable<Result<T, BroadcastRecvError>> recv() {
    for (;;) {
      std::uint64_t seen = 0;
      auto r = take(seen);
      if (r || r.error().kind != BroadcastTryRecvError::Kind::Empty) co_return convert(std::move(r));
      auto waiting = core_->items.wait(seen);  // named: see README, "Temporaries in co_await"
      co_await std::move(waiting);
    }
  }
  /// The same, blocking a non-runtime thread.
  [[nodiscard]] Result<T, BroadcastRecvError> blocking_recv() {
    for (;;) {
      std::uint64_t seen = 0;
      auto r = take(seen);
      if (r || r.error().kind != BroadcastTryRecvError::Kind::Empty) return convert(std::move(r));
      core_->items.wait_blocking(seen);
    }
  }
  [[nodiscard]] Result<T, BroadcastTryRecvError> try_recv() {
    std::uint64_t seen = 0;
    return take(seen);
  }
  /// Another receiver on the same channel, starting with the values sent
  /// from now on.
  [[nodiscard]] BroadcastReceiver resubscribe() const {
    if (!core_) return {};
    std::lock_guard lock(core_->m);
    ++core_->receivers;
    return BroadcastReceiver(core_, core_->sent);
  }

 private:
  static Result<T, BroadcastRecvError> convert(Result<T, BroadcastTryRecvError> r) {
    if (r) return std::move(*r);
    if (r.error().kind == BroadcastTryRecvError::Kind::Lagged)
      return fail(BroadcastRecvError{BroadcastRecvError::Kind::Lagged, r.error().lost});
    return fail(BroadcastRecvError{BroadcastRecvError::Kind::Closed, 0});
  }
  // The next value, a lag report or Closed; Empty: wait for `seen` to pass.
  Result<T, BroadcastTryRecvError> take(std::uint64_t& seen) {
    using Kind = BroadcastTryRecvError::Kind;
    if (!core_) return fail(BroadcastTryRecvError{Kind::Closed});
    std::lock_guard lock(core_->m);
    const std::uint64_t oldest = core_->oldest();
    if (next_ < oldest) {
      const std::uint64_t lost = oldest - next_;
      next_ = oldest;
      return fail(BroadcastTryRecvError{Kind::Lagged, lost});
    }
    if (next_ < core_->sent) return T(*core_->ring[next_++ & core_->mask]);
    if (core_->senders == 0) return fail(BroadcastTryRecvError{Kind::Closed});
    seen = core_->items.generation();
    return fail(BroadcastTryRecvError{Kind::Empty});
  }
  void release() noexcept {
    auto core = std::move(core_);  // the lock is released before the core can go
    if (!core) return;
    std::lock_guard lock(core->m);
    --core->receivers;
  }
  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t next_ = 0;  // the sequence number of the next value to read
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  if (!core_) return {};
  std::lock_guard lock(core_->m);
  ++core_->receivers;
  return BroadcastReceiver<T>(core_, core_->sent);
}

/// A broadcast channel holding the last `capacity` values, rounded up to a
/// power of two (0 is taken as 1).
template <class T>
[[nodiscard]] std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto core = std::make_shared<detail::BroadcastCore<T>>(capacity);
  return {BroadcastSender<T>(core), BroadcastReceiver<T>(core, 0)};
}

}  // namespace vorn::rt
