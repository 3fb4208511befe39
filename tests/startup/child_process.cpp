/*
 * Runs a program with its own environment and directory, gathers its output through two pipes, and
 * offers small helpers for text and scripts. What the child needs is prepared before the fork; the
 * parent then reads both pipes until they end and only afterwards reaps the child, so a child with
 * much output cannot block on a full pipe.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vorn::test {

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child's environment is built here: only async-signal-safe calls may
  // run between fork and exec in a process with threads.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : options.unset_env) drop = drop || u == name;
    // A name in both lists ends up set: the inherited entry is dropped here and the new one
    // appended below.
    for (const auto& s : options.set_env) drop = drop || s.substr(0, s.find('=')) == name;
    if (!drop) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), options.set_env.begin(), options.set_env.end());
  // Pointers are taken only once env_text is complete, since growing it could move the strings.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int open_count = 2;
  if (options.streams == StdStreams::StdoutReaderGone) {
    ::close(out_pipe[0]);
    // Closed before the fork, so the child holds no read end either; poll skips a negative
    // descriptor.
    out_pipe[0] = -1;
    open_count = 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (options.streams == StdStreams::AllClosed) {
      for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    } else {
      ::dup2(out_pipe[1], STDOUT_FILENO);
      ::dup2(err_pipe[1], STDERR_FILENO);
    }
    // Exit code 126 means chdir failed, 127 that execve did. A relative argv[0] is resolved from
    // the new directory.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ChildResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, so a bare hang-up is seen as end of input.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  result.elapsed = std::chrono::steady_clock::now() - start;
  return result;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // "a\n\nb\n" gives "a", "", "b": after the last feed pos equals the size.
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A missing or empty file gives an empty string.
  s << in.rdbuf();
  return s.str();
}

void write_script(const std::filesystem::path& path, const std::string& body) {
  // The temporary stream closes at the end of this statement, so the script is completely written
  // before it becomes executable.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace vorn::test
