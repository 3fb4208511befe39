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

/// Runs `f`; an exception becomes the error (its vorn::panic_payload_text).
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
      return std::unexpected(vorn::panic_payload_text(e));
    } catch (...) {
      return std::unexpected(std::string());
    }
  }
}

}  // namespace vorn::plugins::registry
