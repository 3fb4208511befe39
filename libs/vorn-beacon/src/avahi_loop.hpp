#pragma once
// The thread an Avahi back end runs on: Avahi's simple poll on a named
// thread, and a queue of jobs that other threads hand to it.
//
// Every Avahi object of a back end is created, used and freed on this
// thread only. Other threads reach it through call() (runs a job there and
// waits a bounded time for its result) and stop().

#include <avahi-common/simple-watch.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorn/base/result.hpp"
#include "vorn/runtime/channel.hpp"
#include "vorn/runtime/named_thread.hpp"

namespace vorn::beacon::discovery {

class AvahiLoop {
 public:
  /// Runs on the new thread before the loop: creates the back end's objects
  /// on `poll`. An error ends the thread.
  using Setup = std::function<Result<void, std::string>(const AvahiPoll* poll)>;
  /// Runs on the thread after the loop (or after a failed Setup): frees what
  /// Setup made.
  using Teardown = std::function<void()>;

  /// Starts the thread and waits up to `limit` for Setup's outcome. When
  /// the limit passes first the thread is told to quit and left to finish
  /// (it tears down on its own) and the error says so.
  [[nodiscard]] static Result<std::unique_ptr<AvahiLoop>, std::string> start(const std::string& thread_name,
                                                                             Setup setup, Teardown teardown,
                                                                             std::chrono::milliseconds limit);
  ~AvahiLoop();  // stop()
  AvahiLoop(const AvahiLoop&) = delete;
  AvahiLoop& operator=(const AvahiLoop&) = delete;

  /// Runs `job` on the loop thread; waits up to `limit` for its result.
  template <class R>
  [[nodiscard]] Result<R, std::string> call(std::function<Result<R, std::string>()> job,
                                            std::chrono::milliseconds limit) {
    auto [tx, rx] = rt::oneshot<Result<R, std::string>>();
    auto reply = std::make_shared<rt::OneshotSender<Result<R, std::string>>>(std::move(tx));
    post([job = std::move(job), reply] { (void)reply->send(job()); });
    auto answer = rx.blocking_recv_for(limit);
    if (!answer) return fail(std::string("the mDNS daemon's thread did not answer"));
    return std::move(*answer);
  }

  /// Ends the loop, tears down and joins the thread (bounded). Idempotent;
  /// never from the loop thread.
  void stop();

  struct Core;

 private:
  AvahiLoop(std::shared_ptr<Core> core, std::optional<rt::JoinHandle<void>> thread);
  void post(std::function<void()> job);
  std::shared_ptr<Core> core_;
  std::optional<rt::JoinHandle<void>> thread_;
};

}  // namespace vorn::beacon::discovery
