#include "stacks.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace vorn::test_support {

void print_stacks(pid_t pid) {
  // Where the kernel lets a process be traced only by its ancestors, gdb (a
  // child) needs this process's leave to trace it.
  if (pid == ::getpid()) (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string target = std::to_string(pid);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::execlp("gdb", "gdb", "-p", target.c_str(), "-batch", "-nx", "-ex", "thread apply all bt",
             static_cast<char*>(nullptr));
    static const char kNoGdb[] = "cannot run gdb: no stacks\n";
    (void)!::write(STDERR_FILENO, kNoGdb, sizeof kNoGdb - 1);
    ::_exit(127);
  }
  if (child < 0) {
    std::perror("print_stacks: fork");
    return;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace vorn::test_support
