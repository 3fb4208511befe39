#pragma once
// The process's resident memory and its peak, for benchmarks that show a
// path's memory beside its input: reset the peak, run, read the growth.
// Linux only (/proc/self).

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn::test_support {

/// A "Vm...:" field of /proc/self/status in KiB, or -1.
inline long proc_status_kb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0) kb = std::strtol(line + n, nullptr, 10);
  }
  std::fclose(f);
  return kb;
}

/// The peak resident size of `run()` above the resident size before it, in
/// MB (2^20 bytes): the kernel's peak (VmHWM) is reset to the current size
/// first.
template <class F>
double peak_growth_mb(F&& run) {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  const long before = proc_status_kb("VmRSS:");
  run();
  return static_cast<double>(proc_status_kb("VmHWM:") - before) / 1024.0;
}

}  // namespace vorn::test_support
