// Network namespaces and child processes for the multicast tests.

#include "netns_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <thread>

namespace vorn::beacon::testing {
namespace {

// Runs a shell command quietly; true on exit status 0.
bool run_quiet(const std::string& command) {
  // The status is 0 only when the command ended normally with 0; a missing program makes the shell
  // exit with 127, which counts as false.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

// The object holds its names before the first step runs, so an early return destroys it and its
// destructor removes whatever was already made.
Result<std::unique_ptr<NetnsPair>, std::string> NetnsPair::create() {
  if (geteuid() != 0) return fail(std::string("network namespaces need root"));
  // The process id keeps test programs that run side by side apart, and keeps interface names
  // within Linux's 15 characters: process 4194304 gives "vb4194304a", which has 10.
  const std::string tag = std::to_string(getpid());
  std::unique_ptr<NetnsPair> pair(new NetnsPair("vbeaconA" + tag, "vbeaconB" + tag));
  pair->veth_a_ = "vb" + tag + "a";
  pair->veth_b_ = "vb" + tag + "b";
  const std::vector<std::string> steps = {
      fmt::format("ip netns add {}", pair->ns_a_),
      fmt::format("ip netns add {}", pair->ns_b_),
      fmt::format("ip -n {} link set lo up", pair->ns_a_),
      fmt::format("ip -n {} link set lo up", pair->ns_b_),
  };
  for (const auto& step : steps) {
    if (!run_quiet(step)) return fail("cannot set up network namespaces (" + step + ")");
  }
  if (!pair->restore_link()) return fail(std::string("cannot set up network namespaces (the veth pair)"));
  return pair;
}

// The order matters: both ends start in the root namespace, and an interface loses its addresses
// when it moves to another, so addresses and "up" come after the moves.
bool NetnsPair::restore_link() {
  const std::string& veth_a = veth_a_;
  const std::string& veth_b = veth_b_;
  const std::vector<std::string> steps = {
      fmt::format("ip link add {} type veth peer name {}", veth_a, veth_b),
      fmt::format("ip link set {} netns {}", veth_a, ns_a_),
      fmt::format("ip link set {} netns {}", veth_b, ns_b_),
      fmt::format("ip -n {} addr add {}/24 dev {}", ns_a_, kAddressA, veth_a),
      fmt::format("ip -n {} addr add {}/24 dev {}", ns_b_, kAddressB, veth_b),
      fmt::format("ip -n {} link set {} up", ns_a_, veth_a),
      fmt::format("ip -n {} link set {} up", ns_b_, veth_b),
  };
  for (const auto& step : steps) {
    if (!run_quiet(step)) {
      // A veth still in the root namespace goes with its own name.
      run_quiet("ip link del " + veth_a);
      return false;
    }
  }
  return true;
}

// Deleting the end in A is enough, because a veth end takes its peer with it.
bool NetnsPair::cut_link() {
  return run_quiet(fmt::format("ip -n {} link del {}", ns_a_, veth_a_));
}

NetnsPair::~NetnsPair() {
  // Deleting a namespace deletes the veth end inside it, and so the pair.
  run_quiet("ip netns del " + ns_a_);
  run_quiet("ip netns del " + ns_b_);
}

Result<std::unique_ptr<Child>, std::string> Child::start_in(const std::string& ns,
                                                            const std::vector<std::string>& argv,
                                                            const std::map<std::string, std::string>& env) {
  signal(SIGPIPE, SIG_IGN);  // a child that died must not end the test program
  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of children started later; a stray copy of the input's
  // write end would hide close_input from this child. The dup2 copies below do not carry the flag
  // and survive the exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return fail(std::string("pipe failed"));
  std::vector<std::string> args = {"ip", "netns", "exec", ns, "env"};
  for (const auto& [k, v] : env) args.push_back(k + "=" + v);
  args.insert(args.end(), argv.begin(), argv.end());
  // These point into the strings of args, which must not change from here on. They are built
  // before the fork so that the child has only simple system calls left to make.
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return fail(std::string("fork failed"));
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execvp("ip", c_args.data());
    // Unlike exit, this skips the exit handlers and stdio buffers copied from the test program.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, read_line could never see the output end.
  close(out[1]);
  return std::unique_ptr<Child>(new Child(pid, in[1], out[0]));
}

// Closing the input asks the child to finish; it has 3 s before it is killed, then up to 3 s more
// to be reaped.
Child::~Child() {
  close_input();
  if (!wait(std::chrono::milliseconds(3000))) {
    kill(pid_, SIGKILL);
    (void)wait(std::chrono::milliseconds(3000));
  }
  close(out_);
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      // Text after the newline stays for the next call: from "a\nb" this returns "a" and keeps
      // "b".
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupting signal goes round again, and the time left decides whether to
    // stop.
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, std::size_t(n));
  }
}

// Lines before the match are consumed and cannot be read again. All the reads share one limit.
std::optional<std::string> Child::read_until(const std::string& needle, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

void Child::write_line(const std::string& line) {
  if (in_ < 0) return;
  const std::string text = line + "\n";
  (void)!::write(in_, text.data(), text.size());
}

void Child::close_input() {
  if (in_ >= 0) close(in_);
  // Marks the input as closed, so that the destructor's second call does not close a descriptor
  // number that may be in use again.
  in_ = -1;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (reaped_) return 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the process id may be given to another process; the flag keeps the destructor
      // from waiting on it or killing it.
      reaped_ = true;
      // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL, 9, gives
      // 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Checked after waitpid, so a limit of zero still looks once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string beacon_test_dir() {
  // The link names the running program itself, so the result does not depend on the working
  // directory.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

}  // namespace vorn::beacon::testing
