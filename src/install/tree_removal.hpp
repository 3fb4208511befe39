#pragma once
// Removing a folder tree whatever its depth (module `plugins::packaging`).
//
// The walk keeps one directory open at a time: it empties a directory's
// files, goes down into one sub-directory (closing the level above), and
// once a directory is empty climbs back by "..", checked against the
// device and inode it recorded on the way down, and removes it. A tree
// thousands of levels deep, or one whose paths are longer than the system
// accepts, goes like any other, within any open-file limit. Links are
// removed, never followed. Blocking file work on the caller's thread.

#include <filesystem>
#include <string>

#include <vorn/base/result.hpp>

namespace vorn::plugins::packaging {

/// Removes `path`: a directory with everything below it, or a file or link.
/// A path that does not exist is not an error. Errors name the step and
/// the system's reason ("cannot remove {}: {}").
[[nodiscard]] Result<void, std::string> remove_tree(const std::filesystem::path& path);

}  // namespace vorn::plugins::packaging
