/*
 * A generation counter that coroutines and threads wait on until it differs from the number they
 * pass in. A caller reads generation(), checks its own condition, then waits with that number, so
 * a notify_all() in between ends the wait at once instead of being missed. Coroutines queue as
 * Parked waiters, threads sleep on the condition variable, and one mutex orders both against the
 * increment.
 */
#include "vorn/runtime/detail/event_count.hpp"

#include "parked.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vorn::rt::detail {

struct EventCount::Impl : std::enable_shared_from_this<EventCount::Impl> {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<std::uint64_t> generation{0};
  std::vector<std::shared_ptr<Parked<>>> waiters;
};

EventCount::EventCount() : impl_(std::make_shared<Impl>()) {}

EventCount::~EventCount() {
  // Waiters hold the Impl alive, so there are none left by now unless their
  // coroutines were destroyed without resuming; nothing to wake.
}

std::uint64_t EventCount::generation() const noexcept { return impl_->generation.load(std::memory_order_acquire); }

void EventCount::notify_all() {
  std::vector<std::shared_ptr<Parked<>>> woken;
  {
    std::lock_guard lock(impl_->m);
    impl_->generation.fetch_add(1, std::memory_order_acq_rel);
    // Taking the waiters out under the lock means each is completed either here or by its cancel
    // hook, not by both. complete() then runs with no lock held.
    woken.swap(impl_->waiters);
  }
  impl_->cv.notify_all();
  for (auto& w : woken) w->complete({});
}

Awaitable<void> EventCount::wait(std::uint64_t seen) {
  auto impl = impl_;
  return park(
      [impl, seen](std::shared_ptr<Parked<>> p) {
        {
          std::lock_guard lock(impl->m);
          // Checked under the lock that notify_all() increments under: with seen 4, either the
          // generation is already 5 and p completes at once, or p is queued before the swap.
          if (impl->generation.load(std::memory_order_acquire) == seen) {
            impl->waiters.push_back(std::move(p));
            return;
          }
        }
        p->complete({});
      },
      [impl](const std::shared_ptr<Parked<>>& p) {
        {
          std::lock_guard lock(impl->m);
          auto it = std::find(impl->waiters.begin(), impl->waiters.end(), p);
          if (it == impl->waiters.end()) return;  // already woken
          impl->waiters.erase(it);
        }
        p->complete(asio::error::operation_aborted);
      });
}

void EventCount::wait_blocking(std::uint64_t seen) {
  std::unique_lock lock(impl_->m);
  impl_->cv.wait(lock, [&] { return impl_->generation.load(std::memory_order_acquire) != seen; });
}

// Returns false if the deadline passes with the generation still equal to seen.
bool EventCount::wait_blocking_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_until(lock, deadline,
                              [&] { return impl_->generation.load(std::memory_order_acquire) != seen; });
}

}  // namespace vorn::rt::detail
