#include "blocking_pool.hpp"

#include "vorn/runtime/named_thread.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vorn::rt::detail {

struct BlockingPool::State {
  std::size_t max_threads;
  std::chrono::milliseconds idle_timeout;
  std::string thread_name;
  mutable std::mutex m;
  std::condition_variable work_cv;  // a job arrived, or shutdown
  std::condition_variable exit_cv;  // a thread ended
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

thread_local const BlockingPool::State* tls_pool = nullptr;

// Each thread holds the state, so it may outlive the pool object safely.
void worker_loop(const std::shared_ptr<BlockingPool::State>& s) {
  tls_pool = s.get();
  std::unique_lock lock(s->m);
  for (;;) {
    while (s->queue.empty() && !s->stopping) {
      ++s->idle;
      bool woke = s->work_cv.wait_for(lock, s->idle_timeout, [&] { return !s->queue.empty() || s->stopping; });
      --s->idle;
      if (!woke) break;  // idle too long
    }
    if (s->queue.empty() || s->stopping) break;
    auto job = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    job();  // jobs catch their own exceptions
    job = nullptr;  // destroyed outside the lock
    lock.lock();
  }
  --s->threads;
  s->exit_cv.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout, std::string thread_name)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_timeout = idle_timeout;
  state_->thread_name = std::move(thread_name);
}

BlockingPool::~BlockingPool() { (void)shutdown(std::chrono::milliseconds::max()); }

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(state_->m);
  if (state_->stopping) {
    lock.unlock();
    return;  // job destroyed here, unrun
  }
  state_->queue.push_back(std::move(job));
  // Queued jobs not yet taken, against threads waiting for work: a job
  // beyond what the idle threads can take gets a new thread.
  if (state_->queue.size() <= state_->idle) {
    state_->work_cv.notify_one();
    return;
  }
  if (state_->threads >= state_->max_threads) return;  // a busy thread will take it
  ++state_->threads;
  auto s = state_;
  auto t = NativeThread::start(s->thread_name, 0, [s] { worker_loop(s); });
  if (!t) {
    // No new thread: the job waits for a running one; with none at all it
    // can never run, so it is dropped (its awaiting caller is destroyed).
    --state_->threads;
    if (state_->threads == 0) {
      auto dropped = std::move(state_->queue);
      state_->queue.clear();
      lock.unlock();
    }
    return;
  }
  // The thread is detached; shutdown waits for it through the count.
}

std::size_t BlockingPool::shutdown(std::chrono::milliseconds limit) {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(state_->m);
  state_->stopping = true;
  dropped.swap(state_->queue);
  state_->work_cv.notify_all();
  auto ended = [&] { return state_->threads == 0; };
  if (limit == std::chrono::milliseconds::max()) {
    state_->exit_cv.wait(lock, ended);
  } else {
    (void)state_->exit_cv.wait_for(lock, limit, ended);
  }
  const std::size_t left = state_->threads;
  lock.unlock();
  return left;
}

bool BlockingPool::on_own_thread() const noexcept { return tls_pool == state_.get(); }

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->m);
  return state_->threads;
}

}  // namespace vorn::rt::detail
