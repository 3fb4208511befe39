#include "vorn/runtime/detail/deadline_queue.hpp"

#include "vorn/base/panic.hpp"
#include "vorn/runtime/named_thread.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace vorn::rt::detail {

using Clock = std::chrono::steady_clock;

// A list in deadline order under one lock, and the time the watcher sleeps
// until (none while it sleeps without a limit). A list that empties keeps the
// watcher's wake-up: waits of one limit come in deadline order, so the next
// one ends later and registers without waking it. Only a wait due before
// that wake-up, or one registered while the watcher sleeps without a limit,
// wakes it.
struct DeadlineQueue::Impl {
  std::mutex m;
  std::condition_variable wake;
  Deadline* head = nullptr;
  Deadline* tail = nullptr;
  std::optional<Clock::time_point> sleeping_until;
  bool watcher_idle = false;

  void unlink(Deadline& d) noexcept {
    (d.prev_ ? d.prev_->next_ : head) = d.next_;
    (d.next_ ? d.next_->prev_ : tail) = d.prev_;
    d.prev_ = d.next_ = nullptr;
    d.linked_ = false;
  }

  void watch() {
    std::unique_lock lock(m);
    for (;;) {
      const auto now = Clock::now();
      while (head != nullptr && head->at_ <= now) {
        Deadline& due = *head;
        unlink(due);
        due.expire();
      }
      if (head != nullptr) {
        // A copy: the wait lets the lock go, and the head may be removed
        // and freed before the wait reads its time again.
        sleeping_until = head->at_;
      } else if (!sleeping_until || *sleeping_until <= now) {
        sleeping_until.reset();
        watcher_idle = true;
        wake.wait(lock);
        watcher_idle = false;
        continue;
      }
      const Clock::time_point until = *sleeping_until;
      wake.wait_until(lock, until);
    }
  }
};

DeadlineQueue& DeadlineQueue::shared() {
  // Never destroyed: waits may be registered until the process ends.
  static DeadlineQueue* queue = [] {
    auto* impl = new Impl();
    auto started = NativeThread::start("vorn-rt-deadlines", 0, [impl] { impl->watch(); });
    if (!started) vorn::panic("failed to start the deadline watcher: " + started.error().message());
    { NativeThread detached(std::move(*started)); }
    return new DeadlineQueue(impl);
  }();
  return *queue;
}

void DeadlineQueue::add(Deadline& d, Clock::time_point at) {
  bool wake = false;
  {
    std::lock_guard lock(impl_->m);
    d.at_ = at;
    Deadline* after = impl_->tail;
    while (after != nullptr && after->at_ > at) after = after->prev_;
    d.prev_ = after;
    d.next_ = after ? after->next_ : impl_->head;
    (d.next_ ? d.next_->prev_ : impl_->tail) = &d;
    (after ? after->next_ : impl_->head) = &d;
    d.linked_ = true;
    // Only a new head earlier than the watcher's wake-up needs it sooner.
    wake = impl_->head == &d && (impl_->watcher_idle || (impl_->sleeping_until && at < *impl_->sleeping_until));
    if (wake) impl_->sleeping_until = at;
  }
  if (wake) impl_->wake.notify_one();
}

void DeadlineQueue::remove(Deadline& d) noexcept {
  std::lock_guard lock(impl_->m);
  if (d.linked_) impl_->unlink(d);
}

}  // namespace vorn::rt::detail
