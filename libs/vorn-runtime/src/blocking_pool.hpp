#pragma once
// The runtime's blocking pool: threads made on demand up to a limit, each
// leaving after a while without work. Elastic so that jobs stuck in a
// blocking call (a hung plugin, a slow disk) cannot starve the others until
// the limit is reached.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vorn::rt::detail {

class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout, std::string thread_name);
  ~BlockingPool();  // shutdown() without a limit
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Queues a job (any thread). After shutdown the job is destroyed unrun.
  void submit(std::function<void()> job);
  /// Drops queued jobs and waits up to `limit` for the running ones and for
  /// every thread to end. Returns how many threads were still running then
  /// (they finish their job and end on their own; they hold the pool's state).
  std::size_t shutdown(std::chrono::milliseconds limit);
  [[nodiscard]] std::size_t thread_count() const;
  /// True on one of this pool's threads.
  [[nodiscard]] bool on_own_thread() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorn::rt::detail
