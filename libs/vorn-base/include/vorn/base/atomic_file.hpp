#pragma once
// Replacing a file so that a crash at any moment leaves either the old or
// the new content, never a cut-off one.

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "vorn/base/result.hpp"

namespace vorn {

/// Writes `bytes` to a temporary file beside `path`, flushes it to disk,
/// renames it over `path` and flushes the folder, so the rename is on disk
/// too. The folder must exist. The new file gets the permission bits `mode`.
/// On failure `path` is unchanged, the temporary file is gone and the error
/// names the step: "write: No space left on device".
[[nodiscard]] Result<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                              std::string_view bytes, mode_t mode = 0644);

}  // namespace vorn
