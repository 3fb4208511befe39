#pragma once
// Channels between tasks and threads.
//
// One-shot: one value, one sender, one receiver (request/reply to an actor).
//
//   auto [tx, rx] = vorn::rt::oneshot<int>();
//   std::thread([tx = std::move(tx)]() mutable { (void)tx.send(7); }).detach();
//   vorn::Result<int, vorn::rt::RecvError> v = co_await rx.recv();
//
// Multi-producer single-consumer: a queue with any number of senders (copy
// the sender) and one receiver, bounded or unbounded.
//
//   auto [tx, rx] = vorn::rt::mpsc<Job>(64);          // or mpsc<Job>(vorn::rt::kUnbounded)
//   tx.try_send(job);                                 // any thread, never waits
//   while (auto job = co_await rx.recv()) run(*job);  // nullopt: every sender is gone
//
// Thread-safety: senders may be used from any thread, including non-runtime
// threads; one sender object is not itself shared between threads without a
// lock (copy it instead). A receiver is used by one consumer at a time.
// Awaiting a receive (or a send waiting for room) is cancellable: an abort of
// the task ends it with operation_aborted and no value is lost.

#include "vorn/base/result.hpp"
#include "vorn/runtime/detail/event_count.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace vorn::rt {

/// Receiving from a channel whose sender(s) are gone with nothing left.
struct RecvError {
  [[nodiscard]] static constexpr std::string_view message() noexcept { return "channel closed"; }
};

enum class TryRecvError { Empty, Closed };

/// A send refused because the receiver is gone (or, for try_send, the
/// channel is full); the value comes back.
template <class T>
struct SendError {
  enum class Kind { Closed, Full };
  Kind kind;
  T value;
  [[nodiscard]] std::string_view message() const noexcept {
    return kind == Kind::Closed ? "channel closed" : "channel full";
  }
};

// ===================== one-shot =====================

namespace detail {
enum class Take { Got, Empty, Closed };

template <class T>
struct OneshotCore {
  std::mutex m;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  EventCount event;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> c) : core_(std::move(c)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  /// Delivers the value (once; the sender is used up). Fails with the value
  /// back when the receiver is gone.
  [[nodiscard]] Result<void, SendError<T>> send(T value) {
    auto core = std::move(core_);
    if (!core) return fail(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    {
      std::lock_guard lock(core->m);
      if (core->receiver_gone) {
        core->sender_gone = true;
        return fail(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
      }
      core->value.emplace(std::move(value));
      core->sender_gone = true;
    }
    core->event.notify_all();
    return {};
  }
  /// True when the receiver is gone (the reply is no longer wanted).
  [[nodiscard]] bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->m);
    return core_->receiver_gone;
  }

 private:
  void close() noexcept {
    if (!core_) return;
    {
      std::lock_guard lock(core_->m);
      core_->sender_gone = true;
    }
    core_->event.notify_all();
    core_.reset();
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> c) : core_(std::move(c)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  /// The value, or RecvError ("channel closed") when the sender was dropped
  /// without sending (or the value was taken already).
  [[nodiscard]] Awaitable<Result<T, RecvError>> recv() {
    for (;;) {
      std::uint64_t seen = 0;
      switch (take(seen)) {
        case detail::Take::Got:
          co_return pop_got();
        case detail::Take::Closed:
          co_return fail(RecvError{});
        case detail::Take::Empty:
          break;
      }
      co_await core_->event.wait(seen);
    }
  }
  /// The same, blocking a non-runtime thread.
  [[nodiscard]] Result<T, RecvError> blocking_recv() {
    for (;;) {
      std::uint64_t seen = 0;
      switch (take(seen)) {
        case detail::Take::Got:
          return pop_got();
        case detail::Take::Closed:
          return fail(RecvError{});
        case detail::Take::Empty:
          break;
      }
      core_->event.wait_blocking(seen);
    }
  }
  [[nodiscard]] Result<T, TryRecvError> try_recv() {
    std::uint64_t seen = 0;
    return outcome_of(take(seen));
  }
  /// blocking_recv for at most `limit`: Empty when nothing came in time,
  /// Closed when the sender was dropped without sending.
  [[nodiscard]] Result<T, TryRecvError> blocking_recv_for(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::uint64_t seen = 0;
      const detail::Take taken = take(seen);
      if (taken != detail::Take::Empty) return outcome_of(taken);
      if (!core_->event.wait_blocking_until(seen, deadline)) return try_recv();  // a send just in time counts
    }
  }

 private:
  Result<T, TryRecvError> outcome_of(detail::Take taken) {
    switch (taken) {
      case detail::Take::Got:
        return pop_got();
      case detail::Take::Closed:
        return fail(TryRecvError::Closed);
      case detail::Take::Empty:
        break;
    }
    return fail(TryRecvError::Empty);
  }
  // Moves a sent value into got_; Empty: nothing yet, wait for `seen` to pass.
  detail::Take take(std::uint64_t& seen) {
    if (!core_) return detail::Take::Closed;
    std::lock_guard lock(core_->m);
    if (core_->value) {
      got_.emplace(std::move(*core_->value));
      core_->value.reset();
      return detail::Take::Got;
    }
    if (core_->sender_gone) return detail::Take::Closed;
    seen = core_->event.generation();
    return detail::Take::Empty;
  }
  T pop_got() {
    T v(std::move(*got_));
    got_.reset();
    return v;
  }
  void close() noexcept {
    auto core = std::move(core_);
    if (!core) return;
    std::optional<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(core->m);
    core->receiver_gone = true;
    dropped.swap(core->value);
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
  std::optional<T> got_;  // hand-over slot between take() and its caller
};

template <class T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

// ===================== mpsc =====================

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

namespace detail {
template <class T>
struct MpscCore {
  explicit MpscCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex m;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_gone = false;
  EventCount items;  // advanced on push and when the last sender leaves
  EventCount room;   // advanced on pop and when the receiver leaves
};
}  // namespace detail

template <class T>
class MpscSender {
 public:
  MpscSender() = default;
  explicit MpscSender(std::shared_ptr<detail::MpscCore<T>> c) : core_(std::move(c)) {}
  MpscSender(const MpscSender& o) : core_(o.core_) {
    if (core_) {
      std::lock_guard lock(core_->m);
      ++core_->senders;
    }
  }
  MpscSender(MpscSender&&) noexcept = default;
  MpscSender& operator=(MpscSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~MpscSender() { release(); }

  /// Queues the value at once, or gives it back (Full, or Closed when the
  /// receiver is gone). Any thread; never waits.
  [[nodiscard]] Result<void, SendError<T>> try_send(T value) {
    if (!core_) return fail(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    {
      std::lock_guard lock(core_->m);
      if (core_->receiver_gone) return fail(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
      if (core_->queue.size() >= core_->capacity)
        return fail(SendError<T>{SendError<T>::Kind::Full, std::move(value)});
      core_->queue.push_back(std::move(value));
    }
    core_->items.notify_all();
    return {};
  }
  /// Queues the value, waiting for room in a bounded channel. Fails (Closed)
  /// only when the receiver is gone.
  [[nodiscard]] Awaitable<Result<void, SendError<T>>> send(T value) {
    for (;;) {
      std::uint64_t seen = 0;
      if (!room_or_closed(seen)) {
        co_await core_->room.wait(seen);
        continue;
      }
      auto r = try_send(std::move(value));
      if (r || r.error().kind == SendError<T>::Kind::Closed) co_return r;
      value = std::move(r.error().value);  // lost the room to another sender
    }
  }
  /// The same, blocking a non-runtime thread.
  [[nodiscard]] Result<void, SendError<T>> blocking_send(T value) {
    for (;;) {
      std::uint64_t seen = 0;
      if (!room_or_closed(seen)) {
        core_->room.wait_blocking(seen);
        continue;
      }
      auto r = try_send(std::move(value));
      if (r || r.error().kind == SendError<T>::Kind::Closed) return r;
      value = std::move(r.error().value);  // lost the room to another sender
    }
  }
  [[nodiscard]] bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->m);
    return core_->receiver_gone;
  }

 private:
  // True when a send can be tried now; false: full, wait for `seen` to pass.
  bool room_or_closed(std::uint64_t& seen) {
    if (!core_) return true;
    std::lock_guard lock(core_->m);
    if (core_->receiver_gone || core_->queue.size() < core_->capacity) return true;
    seen = core_->room.generation();
    return false;
  }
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
  std::shared_ptr<detail::MpscCore<T>> core_;
};

template <class T>
class MpscReceiver {
 public:
  MpscReceiver() = default;
  explicit MpscReceiver(std::shared_ptr<detail::MpscCore<T>> c) : core_(std::move(c)) {}
  MpscReceiver(MpscReceiver&&) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~MpscReceiver() { close(); }

  /// The next value, in send order; nullopt once every sender is gone and
  /// the queue is empty.
  [[nodiscard]] Awaitable<std::optional<T>> recv() {
    for (;;) {
      std::uint64_t seen = 0;
      switch (take(seen)) {
        case detail::Take::Got:
          co_return pop_got();
        case detail::Take::Closed:
          co_return std::nullopt;
        case detail::Take::Empty:
          break;
      }
      co_await core_->items.wait(seen);
    }
  }
  /// The same, blocking a non-runtime thread.
  [[nodiscard]] std::optional<T> blocking_recv() {
    for (;;) {
      std::uint64_t seen = 0;
      switch (take(seen)) {
        case detail::Take::Got:
          return pop_got();
        case detail::Take::Closed:
          return std::nullopt;
        case detail::Take::Empty:
          break;
      }
      core_->items.wait_blocking(seen);
    }
  }
  [[nodiscard]] Result<T, TryRecvError> try_recv() {
    std::uint64_t seen = 0;
    switch (take(seen)) {
      case detail::Take::Got:
        return std::move(*pop_got());
      case detail::Take::Closed:
        return fail(TryRecvError::Closed);
      case detail::Take::Empty:
        break;
    }
    return fail(TryRecvError::Empty);
  }
  /// Refuses further sends; values already queued can still be received.
  void close_senders() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->m);
      core_->receiver_gone = true;
    }
    core_->room.notify_all();
  }

 private:
  // Moves the front value into got_; Empty: wait for `seen` to pass.
  detail::Take take(std::uint64_t& seen) {
    if (!core_) return detail::Take::Closed;
    {
      std::lock_guard lock(core_->m);
      if (core_->queue.empty()) {
        if (core_->senders == 0) return detail::Take::Closed;
        seen = core_->items.generation();
        return detail::Take::Empty;
      }
      got_.emplace(std::move(core_->queue.front()));
      core_->queue.pop_front();
    }
    core_->room.notify_all();
    return detail::Take::Got;
  }
  std::optional<T> pop_got() {
    std::optional<T> v(std::move(got_));
    got_.reset();
    return v;
  }
  void close() noexcept {
    if (!core_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(core_->m);
      core_->receiver_gone = true;
      dropped.swap(core_->queue);
    }
    core_->room.notify_all();
    core_.reset();
  }
  std::shared_ptr<detail::MpscCore<T>> core_;
  std::optional<T> got_;  // hand-over slot between take() and its caller
};

/// A channel holding up to `capacity` queued values (kUnbounded: no limit;
/// 0 is taken as 1).
template <class T>
[[nodiscard]] std::pair<MpscSender<T>, MpscReceiver<T>> mpsc(std::size_t capacity) {
  auto core = std::make_shared<detail::MpscCore<T>>(capacity);
  return {MpscSender<T>(core), MpscReceiver<T>(core)};
}

}  // namespace vorn::rt
