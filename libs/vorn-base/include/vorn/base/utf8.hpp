#pragma once
// UTF-8 checks for text that comes from outside the program (environment
// values, file and directory names, bytes a plugin or a child process hands
// over, JSON strings).

#include <string>
#include <string_view>

namespace vorn::utf8 {

/// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF).
[[nodiscard]] bool is_valid(std::string_view bytes);

/// `bytes` with every ill-formed sequence replaced by one U+FFFD. A sequence
/// is as long as the longest start of a well-formed character it holds (a
/// character cut short is one sequence); a byte that can start none is a
/// sequence of its own.
[[nodiscard]] std::string to_valid_lossy(std::string_view bytes);

}  // namespace vorn::utf8
