#pragma once
// Running the external tools that find and stop the download helper's
// processes ("pgrep", "lsof", "kill"), reading the process ids they print,
// and the rule of which processes may be stopped at all. Shared by the
// emergency shutdown of the panic hook and the start-up clean-up.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/result.hpp"

namespace vorn::process_tools {

struct ToolRun {
  int status = -1;  // waitpid status
  std::string out;
};

/// Runs `tool args...` (searched in PATH when it has no slash) and waits for
/// it, optionally capturing its standard output and discarding its standard
/// error. The error says why it could not be started (or waited for).
[[nodiscard]] Result<ToolRun, std::string> run_tool(const std::string& tool, const std::vector<std::string>& args,
                                              bool capture, bool discard_stderr = false);

/// Process ids from a tool's output: decoded as UTF-8 (invalid sequences
/// replaced), one per line, trimmed, unsigned 32-bit decimal (a leading "+"
/// accepted); lines that do not parse are skipped. The order is kept.
[[nodiscard]] std::vector<std::uint32_t> parse_pids(std::string_view out);

/// Only our own user's processes may be killed, and never this process: a
/// pattern match on command lines, or a port, can name anything (a user's
/// editor with the pattern in its arguments, another account's helper or
/// server, pid 0 or -1 after a wrap-around).
[[nodiscard]] bool may_kill(std::uint32_t id);

/// "[1, 2, 3]": ids and ports as messages show them.
[[nodiscard]] std::string id_list(const std::vector<std::uint32_t>& ids);
[[nodiscard]] std::string id_list(const std::vector<std::uint16_t>& ports);

}  // namespace vorn::process_tools
