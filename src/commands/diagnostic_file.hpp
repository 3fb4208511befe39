#pragma once
// write_diagnostic_file: a diagnostic report saved in the user's downloads folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "vorn/base/result.hpp"

namespace vorn::commands {

/// Every character other than an ASCII letter, digit, "-", "." or "_"
/// (a non-ASCII character counts as one) becomes one "_".
[[nodiscard]] std::string sanitize_diagnostic_file_name(std::string_view name);

/// Environment lookup, replaceable in tests.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
[[nodiscard]] std::optional<std::string> process_env(const char* name);

/// The "DOWNLOAD" entry of the desktop's per-user directory configuration
/// ($XDG_CONFIG_HOME/user-dirs.dirs, else ~/.config/user-dirs.dirs).
[[nodiscard]] Result<std::filesystem::path> user_download_dir(const EnvLookup& env = process_env);

/// Writes `content` to the sanitised name directly in `dir` (created when
/// missing) without following a symbolic link planted there; replies the
/// file's full path.
[[nodiscard]] Outcome write_diagnostic_file_in(const Result<std::filesystem::path>& dir,
                                               const std::string& filename, const std::string& content);
[[nodiscard]] Outcome write_diagnostic_file(shell::AppHandle& app, const std::string& filename,
                                            const std::string& content);

}  // namespace vorn::commands
