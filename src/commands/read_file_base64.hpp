#pragma once
// read_file_base64: a local file's bytes as standard Base64 (RFC 4648 §4).

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "vorn/base/result.hpp"

namespace vorn::commands {

/// Largest file read_file_base64 reads (its Base64 text is another third).
inline constexpr uint64_t kReadFileBase64MaxBytes = 256ull * 1024 * 1024;

[[nodiscard]] std::string base64_encode(std::string_view bytes);

/// Reads a regular file of at most `max_bytes`. Opening never blocks (a FIFO
/// or device is refused after fstat, before any read). Error: the reason only.
[[nodiscard]] Result<std::string> read_regular_file(const std::string& path, uint64_t max_bytes);

/// The command body with its log lines; errors read
/// "Failed to read file '" + path + "': " + reason.
[[nodiscard]] Outcome read_file_base64_with_limit(const std::string& path, uint64_t max_bytes);
[[nodiscard]] rt::Awaitable<Outcome> read_file_base64(std::string path);

}  // namespace vorn::commands
