#pragma once
// The plugin id rule. An id becomes a directory name and part of command
// route keys, so it is checked before it is used for either.

#include <string>
#include <string_view>

#include <vorn/base/result.hpp>

namespace vorn::plugins {

/// 1 to 64 bytes of lower-case ASCII letters, digits and "-", the first a
/// letter or digit; otherwise the error "Invalid plugin id: '<id>'".
[[nodiscard]] Result<void, std::string> validate_plugin_id(std::string_view id);

}  // namespace vorn::plugins
