#include "vorn/base/process_args.hpp"

#include <fstream>
#include <iterator>

namespace vorn {

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each argument ends with a NUL; a last one without it is kept as well.
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      args.emplace_back(raw, start, i - start);
      start = i + 1;
    }
  }
  if (start < raw.size()) args.emplace_back(raw, start);
  return args;
}

}  // namespace vorn
