#pragma once
// A coroutine parked on one of the runtime's own primitives (event count,
// async mutex): its erased completion handler, where to resume it, and the
// hook that lets a task abort take it out of the primitive's queue.

#include "asio_pch.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

namespace vorn::rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// The completion handler, type-erased (move-only).
template <class... Args>
struct ErasedHandler {
  virtual ~ErasedHandler() = default;
  virtual void invoke(error_code ec, Args... args) = 0;
};
template <class H, class... Args>
struct HandlerBox final : ErasedHandler<Args...> {
  explicit HandlerBox(H&& handler) : h(std::move(handler)) {}
  void invoke(error_code ec, Args... args) override { std::move(h)(ec, std::move(args)...); }
  H h;
};

// Whether the loop a waiter is resumed on is still there. A thread outside
// the loop that hands a waiter over is still inside asio::post, holding
// copies of the loop's executor, for a moment after the coroutine could run
// on, finish its task and let the runtime go. The loop's shutdown waits for
// hand-overs under way, and one that comes after it leaves the waiter alone.
struct LoopGate {
  std::mutex m;
  std::condition_variable idle;
  bool closed = false;
  std::size_t handing = 0;  // hand-overs under way
};

// The gate of one execution context. A service is shut down with its
// context, before the context's scheduler and strands are destroyed.
class LoopGateService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LoopGateService(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  [[nodiscard]] const std::shared_ptr<LoopGate>& gate() const noexcept { return gate_; }

 private:
  void shutdown() override {
    std::unique_lock lock(gate_->m);
    gate_->closed = true;
    gate_->idle.wait(lock, [&] { return gate_->handing == 0; });
  }
  std::shared_ptr<LoopGate> gate_ = std::make_shared<LoopGate>();
};

template <class... Args>
struct Parked : std::enable_shared_from_this<Parked<Args...>> {
  std::unique_ptr<ErasedHandler<Args...>> handler;
  asio::any_io_executor executor;  // tracked: keeps a block_on loop alive while parked
  std::shared_ptr<LoopGate> gate;  // of the executor's context
  asio::cancellation_slot slot;
  // Set on the coroutine's executor when its task is aborted, also after the
  // primitive has already handed it what it waited for.
  std::atomic<bool> aborted{false};

  Parked() = default;
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
  ~Parked() {
    if (!handler || !gate) return;  // handed over, or never parked
    std::lock_guard lock(gate->m);
    if (!gate->closed) return;  // the members go as usual
    // Never resumed, and its loop is gone: the coroutine's frame and the
    // executor both point into that loop, so neither may be destroyed now.
    (void)handler.release();
    (void)new asio::any_io_executor(std::move(executor));
  }

  // Resumes the coroutine on its own executor. Called exactly once, by
  // whoever took this waiter out of its queue, with no lock held.
  void complete(error_code ec, Args... args) {
    const std::shared_ptr<LoopGate> g = gate;  // this waiter may be gone once posted
    {
      std::lock_guard lock(g->m);
      if (g->closed) return;  // the loop is gone (see the destructor)
      ++g->handing;
    }
    post_to_loop(ec, std::move(args)...);
    std::lock_guard lock(g->m);
    if (--g->handing == 0 && g->closed) g->idle.notify_all();
  }

 private:
  void post_to_loop(error_code ec, Args... args) {
    auto ex = std::move(executor);
    asio::post(ex, [self = this->shared_from_this(), h = std::move(handler), s = slot, ec,
                    ... a = std::move(args)]() mutable {
      // Runs on the coroutine's executor, where its cancellation slot lives.
      if (s.is_connected()) s.clear();
      if (!ec && self->aborted.load()) {
        // An abort that came after the hand-off but before the coroutine
        // resumed still wins: what was handed over is dropped first (a
        // lock passes on to the next waiter), then the wait ends aborted.
        { [[maybe_unused]] std::tuple<Args...> dropped(std::move(a)...); }
        h->invoke(asio::error::operation_aborted, Args{}...);
        return;
      }
      h->invoke(ec, std::move(a)...);
    });
  }
};

// Suspends the calling coroutine as a Parked waiter. `enqueue(p)` must put p
// in the primitive's queue (or complete it at once); `cancel(p)` runs on the
// coroutine's executor when the task is aborted and must complete p with
// operation_aborted if, and only if, it is still queued.
template <class... Args, class Enqueue, class Cancel>
auto park(Enqueue enqueue, Cancel cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, Args...)>(
      [enqueue = std::move(enqueue), cancel = std::move(cancel)](auto handler) mutable {
        auto p = std::make_shared<Parked<Args...>>();
        p->slot = asio::get_associated_cancellation_slot(handler);
        p->executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        p->gate = asio::use_service<LoopGateService>(asio::query(p->executor, asio::execution::context)).gate();
        p->handler = std::make_unique<HandlerBox<decltype(handler), Args...>>(std::move(handler));
        if (p->slot.is_connected()) {
          p->slot.template emplace<std::function<void(asio::cancellation_type_t)>>(
              [cancel, weak = std::weak_ptr<Parked<Args...>>(p)](asio::cancellation_type_t type) {
                if (type == asio::cancellation_type::none) return;
                if (auto q = weak.lock()) {
                  q->aborted.store(true);
                  cancel(q);
                }
              });
        }
        enqueue(std::move(p));
      },
      asio::use_awaitable);
}

}  // namespace vorn::rt::detail
