/*
 * Finds the safe-mode switches in the process's own command line, which it reads from
 * /proc/self/cmdline and splits at the NUL bytes; other arguments are ignored.
 */
#include "plugins/boot_cli.hpp"

#include <fstream>
#include <iterator>
#include <vector>

namespace vorn::plugins::boot_cli {

BootCliOptions parse_boot_cli_args(std::span<const std::string> args) {
  BootCliOptions o;
  // Index 0 is the program's own name, so the scan starts at 1.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-S" || a == "--safe-mode") {
      o.safe_mode = true;
    } else if (a == "--safe-mode-persist") {
      o.safe_mode = true;
      o.persist = true;
    }
  }
  return o;
}

BootCliOptions parse_boot_cli_options() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      args.emplace_back(raw, start, i - start);
      start = i + 1;
    }
  }
  // Keeps a last argument that has no closing NUL.
  if (start < raw.size()) args.emplace_back(raw, start);
  return parse_boot_cli_args(args);
}

}  // namespace vorn::plugins::boot_cli
