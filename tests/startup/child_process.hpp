#pragma once
// Runs a program as a child process and collects what it wrote.

#include "temp_dir.hpp"
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vorn::test {

struct ChildResult {
  int status = 0;  // waitpid status
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration elapsed{};
};

enum class StdStreams {
  Captured,          // standard output and error collected into ChildResult
  StdoutReaderGone,  // standard output is a pipe nobody reads (writes fail)
  AllClosed,         // descriptors 0, 1 and 2 closed
};

struct ChildOptions {
  std::filesystem::path cwd;               // empty: inherit
  std::vector<std::string> unset_env;      // removed from the child's environment
  std::vector<std::string> set_env;        // "NAME=value", replacing inherited ones
  StdStreams streams = StdStreams::Captured;
};

/// fork + exec of argv[0] (a path); waits for it and returns its output.
[[nodiscard]] ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

/// The lines of `text` (split at line feeds; a trailing empty piece dropped).
[[nodiscard]] std::vector<std::string> lines_of(const std::string& text);

[[nodiscard]] std::string read_file(const std::filesystem::path& path);

/// Writes an executable shell script (a stand-in for a system tool).
void write_script(const std::filesystem::path& path, const std::string& body);

using TempDir = vorn::test_support::TempDir;

}  // namespace vorn::test
