#include "vorn/runtime/timeout.hpp"

#include "asio_pch.hpp"

namespace vorn::rt::detail {

namespace asio = boost::asio;

Awaitable<bool> race_timeout(Duration limit, Awaitable<void> op) {
  auto ex = co_await asio::this_coro::executor;
  // The first to finish (either way) cancels the other; the group resumes
  // once both have finished, so the operation has unwound by then.
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       asio::co_spawn(ex, sleep_for(limit), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0 || !op_error) {
    // Finished first, or finished anyway while the timer fired: its result stands.
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
  }
  if (!is_cancellation(op_error)) std::rethrow_exception(op_error);
  if (timer_error) std::rethrow_exception(timer_error);  // we were cancelled ourselves
  co_return false;
}

}  // namespace vorn::rt::detail
