#pragma once
// Replacing a file so that a crash at any moment leaves either the old or
// the new content, never a cut-off one.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

/// Whether `name` is one of the writer's temporary names: "." + the target's
/// name + "." + six letters or digits (what mkostemp puts for "XXXXXX").
[[nodiscard]] bool is_atomic_write_leftover(std::string_view name);

/// Removes the temporary files a write into `dir` left when the process was
/// killed before its rename: regular files (not links, not folders) directly
/// in `dir` whose names the writer makes. Call it only while no write into
/// `dir` can be under way (at the start, under the data-folder lock).
/// Returns the names removed; a folder that cannot be read removes nothing.
std::vector<std::string> remove_atomic_write_leftovers(const std::filesystem::path& dir);

}  // namespace vorn
