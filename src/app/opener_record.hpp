#pragma once
// The opener's recording launcher, for tests that run the shipped program:
// with "VORN_OPENER_RECORD" set to a file path, every launch the opener's
// scope admits is appended to that file as one line ("url URL",
// "path PATH with APP" or "with -", "reveal PATH" per item) and nothing is
// started. Unset or empty, the desktop's launcher is used.

#include <filesystem>
#include <optional>

#include "vorn/shell/plugins/addons.hpp"

namespace vorn::opener_record {

inline constexpr const char* kRecordVariable = "VORN_OPENER_RECORD";

/// A launcher that appends its launches to `file` (created when missing).
[[nodiscard]] shell::Launcher recording_launcher(std::filesystem::path file);

/// The recording launcher when "VORN_OPENER_RECORD" names a file; else none.
[[nodiscard]] std::optional<shell::Launcher> launcher_from_env();

}  // namespace vorn::opener_record
