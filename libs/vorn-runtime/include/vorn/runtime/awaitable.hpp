#pragma once
// The coroutine type of the runtime, and the small shared pieces every
// awaiting header needs. Only <boost/asio/awaitable.hpp> is pulled in here
// (under a second of compile time); the rest of Asio stays in the library's
// own sources.
//
//   vorn::rt::Awaitable<int> answer() { co_await vorn::rt::sleep_for(10ms); co_return 42; }

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace vorn::rt {

/// A C++20 coroutine running on an Asio executor (a runtime worker, or the
/// thread inside Runtime::block_on). Lazy: it starts when awaited or spawned.
template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

using Duration = std::chrono::steady_clock::duration;

/// Suspends the calling coroutine for `d` on its own executor's timer.
/// Cancellable: an abort of the enclosing task ends the wait early with a
/// boost::system::system_error (operation_aborted), which unwinds the task.
[[nodiscard]] Awaitable<void> sleep_for(Duration d);

/// True when the exception is the runtime's cancellation (a task abort or a
/// time-out cancelling the awaited operation), as opposed to a fault.
[[nodiscard]] bool is_cancellation(const std::exception_ptr& e) noexcept;

}  // namespace vorn::rt
