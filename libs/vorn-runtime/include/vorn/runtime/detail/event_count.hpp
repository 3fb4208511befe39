#pragma once
// An event count: the one waiting primitive the channel and join code builds
// on, so that the Asio machinery behind it stays in one source file.
//
// Use: read `generation()` while holding the lock that guards your condition,
// release the lock, then wait for that generation to pass. `notify_all()`
// (called after changing the condition) wakes every waiter, async or
// blocking, so no wake-up is lost between the check and the wait.
//
// Thread-safety: every member may be called from any thread.

#include "vorn/runtime/awaitable.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace vorn::rt::detail {

class EventCount {
 public:
  EventCount();
  ~EventCount();
  EventCount(const EventCount&) = delete;
  EventCount& operator=(const EventCount&) = delete;

  [[nodiscard]] std::uint64_t generation() const noexcept;

  /// Advances the generation and wakes every waiter.
  void notify_all();

  /// Resumes once the generation differs from `seen`. Cancellable: the
  /// waiter leaves and the coroutine gets operation_aborted.
  [[nodiscard]] Awaitable<void> wait(std::uint64_t seen);

  /// Blocks the calling (non-runtime) thread until the generation differs
  /// from `seen`.
  void wait_blocking(std::uint64_t seen);
  /// The same with a deadline; false when it passed first.
  bool wait_blocking_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorn::rt::detail
