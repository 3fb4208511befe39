// A second launch of the program, one run each:
//   BM_SecondLaunchToFocus   spawning a second `vorn` until the first one's
//                            log holds its focus line (the second hands its
//                            launch over and ends without a window);
//   BM_BareUnixSocketAnswer  the floor under it: connect to a Unix socket,
//                            send a launch message, read a one-byte answer.
// Needs a display (run under xvfb-run) and the program built next to this
// one's build tree (or $VORN_PROGRAM).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <vorn/shell/plugins/single_instance.hpp>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// POSIX leaves it to the program to declare this; spawn_vorn copies the environment from it.
extern char** environ;

namespace {

// Both lines are searched for byte by byte in the program's log, emoji included, so a change of
// wording there makes the waits run into their time limits.
constexpr const char* kReadyLine = "✅ Plugin system ready, notifying frontend";
constexpr const char* kFocusLine = "🪟 Brought existing Vorn window to focus (single instance)";

// A file that doesn't exist yet reads as empty, so wait_for can begin polling before the child has
// created its log.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts matches that don't overlap: "aa" is found twice in "aaaa". The needle must not be empty,
// or the search would never move on.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

fs::path program_path() {
  // An empty variable counts as unset. Otherwise a benchmark at /b/bench/instance_bench looks for
  // /b/bin/vorn.
  if (const char* v = std::getenv("VORN_PROGRAM"); v && *v) return v;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "vorn";
}

// A `vorn` with its own home and runtime folder under `home`; output to `out`.
pid_t spawn_vorn(const fs::path& home, const fs::path& out) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // The inherited values are dropped, not just followed by new ones, since with two entries of
    // one name a lookup usually finds the first.
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_")) continue;
    env.push_back(kv);
  }
  for (const auto& [name, dir] : std::vector<std::pair<std::string, fs::path>>{
           {"HOME", home}, {"XDG_DATA_HOME", home / "data"}, {"XDG_CONFIG_HOME", home / "config"},
           {"XDG_CACHE_HOME", home / "cache"}, {"XDG_RUNTIME_DIR", home / "runtime"}}) {
    env.push_back(name + "=" + dir.string());
  }
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  // These pointers reach into the strings of env, so env must not change from here until the
  // spawn. The null pointer ends the list.
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = program_path().string();
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in this order: the log becomes descriptor 1, then 2 is made a
  // copy of it. The other way round, errors would still go to the parent's output. O_TRUNC drops
  // what an earlier run wrote.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// True once the text is in the file at least `times` times, false when the limit runs out. Each
// look reads the whole file and is followed by a 1 ms sleep, which bounds how finely the focus
// time can be told.
bool wait_for(const fs::path& file, const std::string& text, std::size_t times, std::chrono::seconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    if (count_of(slurp(file), text) >= times) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void BM_SecondLaunchToFocus(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs a display (run under xvfb-run)");
    return;
  }
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vorn-instance-bench-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  fs::create_directories(home / "runtime");
  // A runtime folder is expected to be open to its owner alone (0700), while create_directories
  // leaves the mode to the umask.
  fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  const fs::path first_out = home / "first.log";
  const pid_t first = spawn_vorn(home, first_out);
  if (first < 0 || !wait_for(first_out, kReadyLine, 1, 90s)) {
    state.SkipWithError("the first program did not get ready");
  } else {
    for (auto _ : state) {
      const auto start = Clock::now();
      const pid_t second = spawn_vorn(home, home / "second.log");
      // The line is looked for in the first program's log, as that is the one that owns the
      // window. Both launches get the same home and runtime folder, which lets the second find the
      // first.
      const bool focused = wait_for(first_out, kFocusLine, 1, 60s);
      // Taken before waitpid, so the second program's own exit is not part of the figure.
      const auto elapsed = Clock::now() - start;
      int status = 0;
      waitpid(second, &status, 0);
      if (!focused || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state.SkipWithError("the second launch did not reach the first one");
        break;
      }
      state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
  }
  // The guard matters: after a failed spawn first is -1, and kill(-1, ...) would signal every
  // process the user may signal. Waiting after the kill makes sure the program is gone before its
  // folder is deleted.
  if (first > 0) {
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
  }
  fs::remove_all(home);
}
// One iteration only: the focus line stays in the log, so a second round would find the old one at
// once.
BENCHMARK(BM_SecondLaunchToFocus)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareUnixSocketAnswer(benchmark::State& state) {
  char tmpl[] = "/tmp/vorn-socket-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path path = dir / "bare.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and the last byte is never written, so the path stays terminated. It is 39
  // characters long, well within sun_path.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listener, 4);
  const std::string message = vorn::shell::SingleInstance::encode({{"vorn"}, "/"});
  // Answers a single connection, which is why the benchmark runs one iteration. The listener is
  // already listening here, so a connect that comes before accept waits in the backlog.
  std::thread server([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    std::string got(message.size(), '\0');
    std::size_t n = 0;
    // A stream socket may hand the message over in pieces, so the loop reads until the known
    // length is in, or stops early at end of stream or an error.
    while (n < got.size()) {
      const ssize_t r = ::read(c, got.data() + n, got.size() - n);
      if (r <= 0) break;
      n += static_cast<std::size_t>(r);
    }
    (void)::write(c, "A", 1);
    ::close(c);
  });
  for (auto _ : state) {
    const auto start = Clock::now();
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    (void)::write(s, message.data(), message.size());
    // Starts as 0 so that a read that brings nothing can't be taken for the 'A'.
    char answer = 0;
    (void)::read(s, &answer, 1);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    ::close(s);
    if (answer != 'A') state.SkipWithError("no answer");
  }
  // The thread uses listener and message by reference, so it must end before the socket is closed
  // and the locals go.
  server.join();
  ::close(listener);
  fs::remove_all(dir);
}
BENCHMARK(BM_BareUnixSocketAnswer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
