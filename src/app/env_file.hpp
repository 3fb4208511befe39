#pragma once
// The optional ".env" file applied at start-up, and reading the environment.
//
// The file is looked for in the working directory and then in each parent up
// to "/". Because a parent may be shared (/tmp, a mounted volume), a file that
// users other than its owner can write, or that belongs to someone other than
// the current user or root, is refused. Variables already in the environment
// always win over the file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorn/base/result.hpp"

namespace vorn::env_file {

inline constexpr const char* kFileName = ".env";

/// The value of an environment variable when it is set and valid UTF-8.
[[nodiscard]] std::optional<std::string> read_var(const char* name);

/// The first regular file ".env" in `start` or one of its parents.
[[nodiscard]] std::optional<std::filesystem::path> find(const std::filesystem::path& start);

/// One line of the file: nothing (blank or comment) or a KEY=VALUE pair;
/// an error text when the line is malformed.
using Assignment = std::pair<std::string, std::string>;
[[nodiscard]] Result<std::optional<Assignment>> parse_line(std::string_view line);

struct Outcome {
  enum class Kind {
    Loaded,    // found and applied
    NotFound,  // none found, or it could not be opened or read
    Error,     // refused as unsafe, or a line could not be parsed
  };
  Kind kind = Kind::NotFound;
  std::filesystem::path path;  // the file used (Loaded)
  std::string error;           // the reason (Error)
};

/// Finds the file from `start`, checks it, applies its assignments in file
/// order (up to a malformed line) without overriding set variables.
[[nodiscard]] Outcome load_from(const std::filesystem::path& start);

/// The outcome's report line with its line feed, and whether it belongs on
/// standard error (else standard output).
[[nodiscard]] std::pair<std::string, bool> report_line(const Outcome& outcome);

/// load_from(working directory), reported directly on the standard streams.
void load_and_report();

}  // namespace vorn::env_file
