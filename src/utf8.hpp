#pragma once
// UTF-8 checks for text that comes from outside the program (environment
// values, bytes captured from standard error).

#include <string>
#include <string_view>

namespace vorn::utf8 {

/// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF).
[[nodiscard]] bool is_valid(std::string_view bytes);

/// `bytes` with every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string to_valid_lossy(std::string_view bytes);

}  // namespace vorn::utf8
