#pragma once
// Errors as values: every fallible operation returns Result<T, E>.
//
//   Result<int, std::string> parse(...);
//   VORN_TRY(auto n, parse(text));      // propagates the error in one token
//   VORN_TRY_VOID(save());
//
// E is usually an error enum or record with a fixed message text (see
// `message()` helpers next to each error type) or a plain std::string.

#include <expected>
#include <string>
#include <utility>

namespace vorn {

template <class T, class E = std::string>
using Result = std::expected<T, E>;

template <class E>
using Err = std::unexpected<E>;

/// Builds an error value: `return vorn::fail("text");`
template <class E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> fail(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}
[[nodiscard]] inline std::unexpected<std::string> fail(const char* e) {
  return std::unexpected<std::string>(std::string(e));
}

}  // namespace vorn

#define VORN_CONCAT_INNER(a, b) a##b
#define VORN_CONCAT(a, b) VORN_CONCAT_INNER(a, b)

/// VORN_TRY(decl, expr): evaluates expr (a Result); on error returns the error
/// from the enclosing function, else binds the value to decl.
#define VORN_TRY(decl, expr)                                              \
  auto VORN_CONCAT(vorn_try_, __LINE__) = (expr);                         \
  if (!VORN_CONCAT(vorn_try_, __LINE__))                                  \
    return std::unexpected(std::move(VORN_CONCAT(vorn_try_, __LINE__)).error()); \
  decl = std::move(*VORN_CONCAT(vorn_try_, __LINE__))

/// VORN_TRY_VOID(expr): for Result<void, E>.
#define VORN_TRY_VOID(expr)                                               \
  do {                                                                    \
    auto vorn_try_v = (expr);                                             \
    if (!vorn_try_v) return std::unexpected(std::move(vorn_try_v).error()); \
  } while (0)
