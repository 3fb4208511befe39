#pragma once
// Two network namespaces joined by a veth pair, and child processes run in
// them with pipes, for the multicast tests (nothing reaches the machine's
// own network).

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/result.hpp"

namespace vorn::beacon::testing {

// Namespaces "A" (announcer) and "B" (browser); removed, with the veth pair,
// when the object goes.
class NetnsPair {
 public:
  // The reason when namespaces cannot be made here (not root, no iproute2).
  [[nodiscard]] static Result<std::unique_ptr<NetnsPair>, std::string> create();
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  [[nodiscard]] const std::string& ns_a() const { return ns_a_; }
  /// Deletes the veth pair: both sides lose the link at once and no packet
  /// (no FIN, no RST) tells a connection across it.
  [[nodiscard]] bool cut_link();
  /// Makes the pair again, with the same names and addresses.
  [[nodiscard]] bool restore_link();
  [[nodiscard]] const std::string& ns_b() const { return ns_b_; }
  static constexpr const char* kAddressA = "192.168.213.1";
  static constexpr const char* kAddressB = "192.168.213.2";

 private:
  NetnsPair(std::string a, std::string b) : ns_a_(std::move(a)), ns_b_(std::move(b)) {}
  std::string ns_a_;
  std::string ns_b_;
  std::string veth_a_;  // the pair's ends in A and B
  std::string veth_b_;
};

// A child process with its standard input and output on pipes; killed and
// reaped when the object goes.
class Child {
 public:
  // Runs `argv` inside namespace `ns` with `env` added to the environment.
  [[nodiscard]] static Result<std::unique_ptr<Child>, std::string> start_in(
      const std::string& ns, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of output, or none when `limit` passes or the output ends.
  [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Lines until one contains `needle` (that one is returned), or none.
  [[nodiscard]] std::optional<std::string> read_until(const std::string& needle, std::chrono::milliseconds limit);
  void write_line(const std::string& line);
  void close_input();
  // Waits up to `limit` for the child to end; its exit status, or none.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  Child(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_;
  int in_;
  int out_;
  std::string buffer_;
  bool reaped_ = false;
};

// One deadline for all the waits of a test. Each wait ends as soon as what it
// waits for comes and may take what is left of the whole: on a loaded machine
// one step alone (a python3 helper's start, a sanitized program's) takes
// seconds, and a fixed share per step can be outrun while the whole is not.
// The whole stays inside ctest's limit for the test, so a real hang still
// fails with its own message.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds whole) : end_(std::chrono::steady_clock::now() + whole) {}
  [[nodiscard]] std::chrono::milliseconds left() const {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return std::max(rest, std::chrono::milliseconds(0));
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

// Starts the server discovery as the application does (system daemon, else
// embedded) and prints each event as one JSON line on standard output until
// standard input closes; the exit status of a probe program.
//   {"op":"ready","daemon":"embedded"}
//   {"op":"discovered","t_ns":...,"server":{...}} / "removed" / "started" / "stopped"
// t_ns is CLOCK_MONOTONIC in nanoseconds, comparable between processes.
int run_discovery_probe();

// This test program's directory (for the helper programs beside it).
[[nodiscard]] std::string beacon_test_dir();

}  // namespace vorn::beacon::testing
