#pragma once
// The stacks of a process that seems to hang, for a test's failure output.

#include <sys/types.h>

namespace vorn::test_support {

/// Prints the stacks of every thread of process `pid` (this process, or a
/// program the test started) to stderr, taken by gdb, and waits for gdb to
/// finish. Says so on stderr when gdb cannot be run.
void print_stacks(pid_t pid);

}  // namespace vorn::test_support
