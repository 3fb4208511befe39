#pragma once
// Calls into plugin code under a panic guard: whatever the plugin throws is
// caught here, reported to the panic hook and turned into its text, so no
// exception crosses back into the host.

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <vorn/base/panic.hpp>

namespace vorn::plugins::registry {

/// The text of a caught panic payload: what() of a std::exception, a thrown
/// std::string or C string as it is, anything else "unknown panic payload".
[[nodiscard]] std::string panic_message(const std::exception_ptr& payload);

/// Runs `f`; an exception becomes the error (its panic_message).
template <class F>
[[nodiscard]] auto call_guarded(F&& f) noexcept -> std::expected<std::invoke_result_t<F&>, std::string> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return std::expected<R, std::string>(f());
    }
  } catch (...) {
    auto e = std::current_exception();
    vorn::report_panic(e);
    try {
      return std::unexpected(panic_message(e));
    } catch (...) {
      return std::unexpected(std::string());
    }
  }
}

}  // namespace vorn::plugins::registry
