#pragma once
// Running an operation under a time limit.
//
//   auto r = co_await vorn::rt::with_timeout(vorn::rt::kCommandTimeout.get(), call_plugin());
//   if (!r) return fail("timed out");   // the call was cancelled and has unwound
//
// When the limit passes first, the operation is cancelled (its pending await
// gets operation_aborted) and with_timeout resumes once it has unwound, so
// nothing it references is still in use. An exception from the operation
// (other than that cancellation) is rethrown. An abort of the enclosing task
// cancels both.

#include "vorn/base/result.hpp"
#include "vorn/runtime/awaitable.hpp"
#include "vorn/runtime/runtime.hpp"

#include <string_view>

namespace vorn::rt {

struct TimedOut {
  [[nodiscard]] static constexpr std::string_view message() noexcept { return "timed out"; }
};

namespace detail {
// True when `op` finished before `limit`.
[[nodiscard]] Awaitable<bool> race_timeout(Duration limit, Awaitable<void> op);
}  // namespace detail

template <class T>
[[nodiscard]] Awaitable<Result<T, TimedOut>> with_timeout(Duration limit, Awaitable<T> op) {
  detail::BlockingSlot<T> slot;
  Awaitable<void> stored = detail::store_result(std::move(op), slot);
  bool finished = co_await detail::race_timeout(limit, std::move(stored));
  if (!finished) co_return fail(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return Result<T, TimedOut>{};
  } else {
    co_return std::move(*slot.value);
  }
}

}  // namespace vorn::rt
