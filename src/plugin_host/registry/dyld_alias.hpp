#pragma once
// The loader's alias directory ".mapped" inside the plugins directory (log
// target "Vorn::plugins::registry::dyld_alias"). This host opens libraries by
// their own path, so it never makes aliases; the directory is still emptied
// at every plugin-system start.

#include <filesystem>
#include <string_view>

namespace vorn::plugins::registry {

inline constexpr std::string_view kAliasDirName = ".mapped";

/// Deletes the alias file unless it is the library itself (same bytes, or
/// equal component by component). "Not found" is ignored silently; any
/// other failure is logged at debug level.
void remove_dlopen_alias(const std::filesystem::path& alias_path, const std::filesystem::path& library_path);

/// Deletes every non-directory entry of plugins_dir/.mapped, ignoring every
/// error; the directory itself (and subdirectories) stay.
void clear_dlopen_aliases(const std::filesystem::path& plugins_dir);

}  // namespace vorn::plugins::registry
