#pragma once
// Standard Base64 (RFC 4648 section 4): the standard alphabet with "="
// padding; the empty text for no bytes.

#include <string>
#include <string_view>

namespace vorn {

[[nodiscard]] std::string base64_encode(std::string_view bytes);

}  // namespace vorn
