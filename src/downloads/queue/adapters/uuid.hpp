#pragma once
// Random version-4 UUIDs for queue item ids, from the kernel's random source.

#include <string>

namespace vorn::download_queue {

/// A new random UUID (version 4, RFC 4122 variant) as hyphenated lower-case
/// text of 36 characters.
[[nodiscard]] std::string new_uuid_v4();

}  // namespace vorn::download_queue
