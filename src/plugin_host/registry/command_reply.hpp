#pragma once
// The reply of a command's own task, awaited by its caller under the command
// time limit. The process's one deadline watcher keeps the limit, so a call
// costs no timer of its own: registering and leaving are a short lock.
//
//   auto reply = std::make_shared<CommandReply<R>>();
//   spawn(..., task that calls reply->deliver(r), and reply->end() when it ends);
//   auto got = co_await await_reply_within(reply, limit);
//   // !got: timed out; !*got: the task ended without a reply; else **got
//
// Thread-safety: deliver() and end() may be called from any thread; one
// waiter at a time.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <vorn/base/result.hpp>
#include <vorn/runtime/detail/deadline_queue.hpp>
#include <vorn/runtime/detail/event_count.hpp>
#include <vorn/runtime/timeout.hpp>

namespace vorn::plugins::registry {

template <class T>
class CommandReply {
 public:
  void deliver(T value) {
    {
      std::lock_guard lock(m_);
      if (ended_) return;
      value_.emplace(std::move(value));
      ended_ = true;
    }
    event_.notify_all();
  }
  /// The task ended; a reply delivered before stays.
  void end() {
    {
      std::lock_guard lock(m_);
      if (ended_) return;
      ended_ = true;
    }
    event_.notify_all();
  }

 private:
  template <class U>
  friend rt::Awaitable<Result<std::optional<U>, rt::TimedOut>> await_reply_within(std::shared_ptr<CommandReply<U>>,
                                                                                 rt::Duration);
  // The limit passed: marks the wait and wakes it.
  struct Expiry final : rt::detail::Deadline {
    explicit Expiry(CommandReply& r) : reply(r) {}
    void expire() noexcept override {
      {
        std::lock_guard lock(reply.m_);
        fired = true;
      }
      reply.event_.notify_all();
    }
    CommandReply& reply;
    bool fired = false;  // guarded by reply.m_
  };

  std::mutex m_;
  std::optional<T> value_;
  bool ended_ = false;
  rt::detail::EventCount event_;
};

/// The reply, nullopt when the task ended without one, or TimedOut when
/// neither came within `limit` (a reply in time counts). Cancellable.
template <class T>
rt::Awaitable<Result<std::optional<T>, rt::TimedOut>> await_reply_within(std::shared_ptr<CommandReply<T>> reply,
                                                                        rt::Duration limit) {
  typename CommandReply<T>::Expiry expiry(*reply);
  rt::detail::DeadlineScope scope(expiry, std::chrono::steady_clock::now() + limit);
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(reply->m_);
      if (reply->value_) {
        std::optional<T> got = std::move(reply->value_);
        reply->value_.reset();
        co_return got;
      }
      if (reply->ended_) co_return std::optional<T>();
      if (expiry.fired) co_return fail(rt::TimedOut{});
      seen = reply->event_.generation();
    }
    co_await reply->event_.wait(seen);
  }
}

}  // namespace vorn::plugins::registry
