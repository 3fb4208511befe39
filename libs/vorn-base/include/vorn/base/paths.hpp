#pragma once
// Per-user directories of the application.

#include <filesystem>
#include <string>

#include "vorn/base/result.hpp"

namespace vorn::paths {

/// The application identifier that names the per-user directories.
inline constexpr const char* kAppIdentifier = "vorn.app";

/// The per-user data directory: $XDG_DATA_HOME when it is absolute, else
/// ".local/share" under the home directory ($HOME when set and not empty,
/// else the account's home directory), joined with the identifier.
/// Fails when no home directory can be found. Nothing is created.
[[nodiscard]] Result<std::filesystem::path> app_data_dir();

/// "logs" under the application data directory.
[[nodiscard]] Result<std::filesystem::path> app_log_dir();

}  // namespace vorn::paths
