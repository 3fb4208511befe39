#pragma once
// This process's own command line.

#include <string>
#include <vector>

namespace vorn {

/// The arguments this process was started with, the program first, as the
/// kernel keeps them (/proc/self/cmdline). Empty when they cannot be read.
[[nodiscard]] std::vector<std::string> process_arguments();

}  // namespace vorn
