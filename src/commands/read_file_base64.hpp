#pragma once
// read_file_base64: a local file's bytes as standard Base64 (RFC 4648 §4).

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/byte_budget.hpp"
#include "commands/dispatcher.hpp"
#include "vorn/base/base64.hpp"
#include "vorn/base/result.hpp"

namespace vorn::commands {

/// Largest file read_file_base64 reads (its Base64 text is another third).
inline constexpr uint64_t kReadFileBase64MaxBytes = 256ull * 1024 * 1024;
/// What all read_file_base64 calls in progress may hold together: the files'
/// bytes and their Base64 texts. One file of the largest size (about 598 MiB
/// with its text) always fits.
inline constexpr uint64_t kReadFileBase64InFlightBytes = 1024ull * 1024 * 1024;

/// The budget the command draws on, shared by all its calls.
[[nodiscard]] ByteBudget read_file_base64_budget();

using vorn::base64_encode;

/// Reads a regular file of at most `max_bytes`, taking every byte it holds
/// from `lease` first. Opening never blocks (a FIFO or device is refused
/// after fstat, before any read). Error: the reason only.
[[nodiscard]] Result<std::string> read_regular_file(const std::string& path, uint64_t max_bytes,
                                                    ByteBudget::Lease& lease);

/// The command body with its log lines; the file and its text are held on a
/// lease from `budget` until the text is handed back. Errors read
/// "Failed to read file '" + path + "': " + reason; when other calls hold too
/// much of the budget the reason says how much.
[[nodiscard]] Outcome read_file_base64_with_limit(const std::string& path, uint64_t max_bytes, ByteBudget budget);
[[nodiscard]] rt::Awaitable<Outcome> read_file_base64(std::string path);

}  // namespace vorn::commands
