/*
 * Folds the argument list into two flags that are only ever raised, so order and repeats make no
 * difference.
 */
#include "plugin_host/boot_cli.hpp"

#include <vector>

#include "vorn/base/process_args.hpp"

namespace vorn::plugins::boot_cli {

BootCliOptions parse_boot_cli_args(std::span<const std::string> args) {
  BootCliOptions o;
  // An empty span never enters the loop, leaving both flags false.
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

BootCliOptions parse_boot_cli_options() { return parse_boot_cli_args(process_arguments()); }

}  // namespace vorn::plugins::boot_cli
