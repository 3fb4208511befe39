#pragma once
// Safe-mode options from the command line: "-S" or "--safe-mode" start
// without loading plugins; "--safe-mode-persist" also keeps safe mode on for
// later starts. Immutable managed state once set up.

#include <span>
#include <string>
#include <string_view>

namespace vorn::plugins::boot_cli {

struct BootCliOptions {
  bool safe_mode = false;
  bool persist = false;
  bool operator==(const BootCliOptions&) const = default;
};

/// Walks `args` after the program name (args[0]); exact, case-sensitive
/// matches only, every other argument ignored.
[[nodiscard]] BootCliOptions parse_boot_cli_args(std::span<const std::string> args);

/// The same over this process's arguments (/proc/self/cmdline).
[[nodiscard]] BootCliOptions parse_boot_cli_options();

}  // namespace vorn::plugins::boot_cli
