/*
 * Starts a tool without a shell, drains its output through a pipe, reaps it, and turns the printed
 * text into process ids. A tool that ran but failed is still a result: callers must look at the
 * status themselves. Parsing does not judge the ids, so they have to pass may_kill before anything
 * is signalled.
 */
#include "process_tools.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "vorn/base/utf8.hpp"

extern char** environ;

namespace vorn::process_tools {

namespace {

std::string failure_text(const std::string& tool, int error) {
  return "Failed to run " + tool + ": " + std::strerror(error);
}

}  // namespace

Result<ToolRun, std::string> run_tool(const std::string& tool, const std::vector<std::string>& args, bool capture,
                                bool discard_stderr) {
  std::vector<char*> argv;
  // posix_spawnp wants non-const pointers but does not write through them. They borrow from tool
  // and args, which outlive the call.
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  // Close-on-exec keeps the pipe's own descriptors out of the tool; the copy that dup2 puts on
  // standard output does not carry the flag and stays open.
  if (capture && ::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(failure_text(tool, errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  if (discard_stderr) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // As long as this process holds a write end, the read loop below would never see end of file.
  if (capture) ::close(out_pipe[1]);

  ToolRun run;
  // Output is drained before waitpid: a tool that fills the pipe blocks until someone reads, so
  // waiting first could hang both sides.
  if (rc == 0 && capture) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n > 0) {
        run.out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  if (capture) ::close(out_pipe[0]);
  // posix_spawnp returns its error number instead of setting errno.
  if (rc != 0) return fail(failure_text(tool, rc));
  while (::waitpid(pid, &run.status, 0) < 0) {
    if (errno != EINTR) return fail(failure_text(tool, errno));
  }
  return run;
}

std::vector<std::uint32_t> parse_pids(std::string_view out) {
  std::vector<std::uint32_t> ids;
  const std::string text = utf8::to_valid_lossy(out);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    // from_chars takes no plus sign, so one is removed by hand. "+12" gives 12, while "++12" and
    // "+-1" are skipped by the next check.
    if (!line.empty() && line.front() == '+') line.remove_prefix(1);
    if (line.empty() || line.front() == '+' || line.front() == '-') continue;
    std::uint32_t id = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
    // The whole line must be the number: "12abc" stops early and 4294967296 is out of range, so
    // both are dropped.
    if (ec == std::errc() && end == line.data() + line.size()) ids.push_back(id);
  }
  return ids;
}

bool may_kill(std::uint32_t id) {
  // kill gives 0 and negative ids a group meaning; 4294967295, for example, would turn into -1 as
  // a pid_t.
  if (id == 0 || id > static_cast<std::uint32_t>(INT32_MAX)) return false;
  if (static_cast<pid_t>(id) == ::getpid()) return false;
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(id);
  // No /proc entry means the process has already gone, which counts as not killable.
  if (::stat(proc.c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid();
}

std::string id_list(const std::vector<std::uint32_t>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ids[i]);
  }
  return text + "]";
}

std::string id_list(const std::vector<std::uint16_t>& ports) {
  return id_list(std::vector<std::uint32_t>(ports.begin(), ports.end()));
}

}  // namespace vorn::process_tools
