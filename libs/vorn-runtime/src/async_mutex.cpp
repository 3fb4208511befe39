#include "vorn/runtime/async_mutex.hpp"

#include "parked.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace vorn::rt {

using detail::Parked;

struct AsyncMutexGuard::Core : std::enable_shared_from_this<AsyncMutexGuard::Core> {
  std::mutex m;
  bool locked = false;
  std::deque<std::shared_ptr<Parked<AsyncMutexGuard>>> waiters;

  // Releases the lock, or hands it straight to the first waiter.
  void release() {
    std::shared_ptr<Parked<AsyncMutexGuard>> next;
    {
      std::lock_guard lock(m);
      if (waiters.empty()) {
        locked = false;
        return;
      }
      next = std::move(waiters.front());
      waiters.pop_front();
    }
    // The guard travels with the completion: if the waiter's coroutine is
    // destroyed before it resumes, the guard's destruction passes the lock on.
    next->complete({}, AsyncMutexGuard(shared_from_this()));
  }
};

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    core_ = std::move(o.core_);
  }
  return *this;
}

void AsyncMutexGuard::unlock() noexcept {
  if (auto c = std::move(core_)) c->release();
}

AsyncMutex::AsyncMutex() : core_(std::make_shared<AsyncMutexGuard::Core>()) {}
AsyncMutex::~AsyncMutex() = default;

bool AsyncMutex::is_locked() const noexcept {
  std::lock_guard lock(core_->m);
  return core_->locked;
}

std::size_t AsyncMutex::waiter_count() const noexcept {
  std::lock_guard lock(core_->m);
  return core_->waiters.size();
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(core_->m);
  if (core_->locked) return std::nullopt;
  core_->locked = true;
  return AsyncMutexGuard(core_);
}

Awaitable<AsyncMutexGuard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  auto core = core_;
  auto enqueue = [core](std::shared_ptr<Parked<AsyncMutexGuard>> p) {
        {
          std::lock_guard lock(core->m);
          if (core->locked) {
            core->waiters.push_back(std::move(p));
            return;
          }
          core->locked = true;
        }
        p->complete({}, AsyncMutexGuard(core));
      };
  auto cancel = [core](const std::shared_ptr<Parked<AsyncMutexGuard>>& p) {
        {
          std::lock_guard lock(core->m);
          auto it = std::find(core->waiters.begin(), core->waiters.end(), p);
          if (it == core->waiters.end()) return;  // the lock was handed over already
          core->waiters.erase(it);
        }
        p->complete(detail::asio::error::operation_aborted, AsyncMutexGuard());
      };
  // Named above, not temporaries inside the co_await (runtime README,
  // "Temporaries in co_await").
  co_return co_await detail::park<AsyncMutexGuard>(std::move(enqueue), std::move(cancel));
}

}  // namespace vorn::rt
