// The single-instance service: one primary among racing launches, a stale
// socket replaced, the folder's checks, and what the primary refuses (another
// user, an oversized, malformed, cut or idle message) without a callback.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "temp_dir.hpp"
#include "vorn/shell/plugins/single_instance.hpp"

namespace {

using namespace vorn::shell;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vorn::test_support::TempDir;

// Used as user and group id. The folder test also expects the number as text, "belongs to user
// 65534", so the two must change together.
constexpr uid_t kNobody = 65534;

// Launches the primary received.
struct Received {
  // Guards launches: the callback appends while the test thread is blocked in wait_for, so they
  // run on different threads.
  std::mutex m;
  std::condition_variable cv;
  std::vector<LaunchInfo> launches;

  // The callback keeps a bare pointer to this object, so a Received must outlive the primary it is
  // given to. The tests declare it before the claim, which destroys it after.
  SingleInstance::Callback callback() {
    return [this](LaunchInfo launch) {
      std::lock_guard lock(m);
      launches.push_back(std::move(launch));
      cv.notify_all();
    };
  }
  // Returns false if fewer than n launches arrive within 20 seconds. Launches recorded before the
  // call count too, and more than n also passes, so a test that needs an exact number checks
  // count() afterwards.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 20s, [&] { return launches.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return launches.size();
  }
};

// The stale-socket test builds the path "test.sock" by hand, so the name here has to match it.
SingleInstanceOptions options_in(const fs::path& folder) {
  SingleInstanceOptions o;
  o.folder = folder;
  o.name = "test.sock";
  return o;
}

// Two arguments, of which the second tells launches apart. The race test checks both the argument
// count and the folder "/somewhere".
LaunchInfo launch_of(std::string arg) { return LaunchInfo{{"vorn", std::move(arg)}, "/somewhere"}; }

// Returns a connected descriptor that the caller closes, or -1 with nothing left open. The address
// starts zeroed and at most size - 1 bytes are copied, so the path stays terminated.
int connect_to(const fs::path& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// The primary's one-byte answer, or 0 when it closed without one.
char answer_of(int s) {
  // A close by the peer also wakes the poll; the read then returns 0 bytes and the function
  // returns 0. Waiting 20 seconds without an event ends the same way.
  pollfd p{s, POLLIN, 0};
  char c = 0;
  if (::poll(&p, 1, 20'000) == 1 && ::read(s, &c, 1) == 1) return c;
  return 0;
}

// Sends `message` as this user and returns the answer ('\0' for none, '?'
// when the socket could not be reached).
char hand_over(const fs::path& path, const std::string& message) {
  const int s = connect_to(path);
  if (s < 0) return '?';
  char answer = 0;
  // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would end
  // the whole test program. A short or failed send leaves the answer at 0.
  if (::send(s, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())) {
    answer = answer_of(s);
  }
  ::close(s);
  return answer;
}

TEST(SingleInstance, RacingLaunchesMakeExactlyOnePrimary) {
  TempDir dir;
  Received received;
  constexpr int kLaunches = 8;
  // Holds every thread until all eight are running, so that the claims overlap instead of
  // following one another.
  std::barrier start(kLaunches);
  // Sized up front so that each thread writes only its own element and needs no lock. It also
  // keeps the primary alive until the end of the test, while the other launches are being
  // delivered.
  std::vector<vorn::Result<SingleInstance::Claim, std::string>> claims(kLaunches);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLaunches; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      claims[i] = SingleInstance::claim(options_in(dir.path()), launch_of("launch-" + std::to_string(i)),
                                        received.callback());
    });
  }
  for (auto& t : threads) t.join();
  int primaries = 0;
  for (auto& c : claims) {
    ASSERT_TRUE(c) << c.error();
    if (c->role == SingleInstance::Role::Primary) ++primaries;
  }
  EXPECT_EQ(primaries, 1);
  // Every other launch reached the primary, with its arguments and folder.
  ASSERT_TRUE(received.wait_for(kLaunches - 1));
  // With one primary among 8 launches, the 7 waited for are all there are. Their order depends on
  // the race, so only the prefix of the argument is checked.
  for (const auto& l : received.launches) {
    EXPECT_EQ(l.args.size(), 2u);
    EXPECT_TRUE(l.args[1].starts_with("launch-"));
    EXPECT_EQ(l.cwd, "/somewhere");
  }
}

TEST(SingleInstance, StaleSocketIsReplacedAndRemovedWhenThePrimaryEnds) {
  TempDir dir;
  const fs::path path = dir.path() / "test.sock";
  {
    // What a primary that died leaves behind: the socket file, no listener.
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // Binding creates the socket file and closing the descriptor does not remove it. As listen was
    // never called, the connect below has to fail, which proves the file is stale before the
    // claim.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(s);
    ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
    ASSERT_EQ(connect_to(path), -1);
  }
  Received received;
  auto first = SingleInstance::claim(options_in(dir.path()), launch_of("first"), received.callback());
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->role, SingleInstance::Role::Primary);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // This claim has an empty callback because it becomes the secondary: its launch is delivered
  // through the callback of the first.
  auto second = SingleInstance::claim(options_in(dir.path()), launch_of("second"), {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, SingleInstance::Role::Secondary);
  ASSERT_TRUE(received.wait_for(1));
  // Index 0 holds the second launch, so the primary did not report its own launch "first" to its
  // callback.
  EXPECT_EQ(received.launches[0].args, (std::vector<std::string>{"vorn", "second"}));

  // Destroying the primary is what removes the socket file. The Claim itself stays, with an empty
  // pointer.
  first->primary.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  // The lock went with it: the next launch is the primary again.
  auto third = SingleInstance::claim(options_in(dir.path()), launch_of("third"), {});
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->role, SingleInstance::Role::Primary);
}

TEST(SingleInstance, FolderMustBePrivateToTheUser) {
  TempDir dir;
  const fs::path base = dir.path();
  struct Case {
    const char* name;
    // Runs only when the loop reaches the case, so each folder is made just before it is checked.
    std::function<fs::path()> make;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"missing (created 0700)", [&] { return base / "new"; }, nullptr},
      {"private", [&] {
         // The mode create_directory gives depends on the umask, so chmod sets the exact one.
         fs::create_directory(base / "private");
         ::chmod((base / "private").c_str(), 0700);
         return base / "private";
       }, nullptr},
      {"open to others", [&] {
         fs::create_directory(base / "open");
         ::chmod((base / "open").c_str(), 0755);
         return base / "open";
       }, "has mode 0755; it must be 0700"},
      {"group-writable", [&] {
         fs::create_directory(base / "group");
         ::chmod((base / "group").c_str(), 0770);
         return base / "group";
       }, "has mode 0770"},
      {"a link to a private folder", [&] {
         fs::create_directory(base / "target");
         ::chmod((base / "target").c_str(), 0700);
         // The target alone would pass, as the "private" case shows. The refusal therefore proves
         // that the link itself is examined and not what it points to.
         fs::create_directory_symlink(base / "target", base / "link");
         return base / "link";
       }, "is not a directory"},
      {"a file", [&] {
         std::ofstream(base / "file") << "x";
         return base / "file";
       }, "is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = c.make();
    auto r = ensure_private_folder(folder);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error();
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      // The wider mask includes the setuid, setgid and sticky bits, so a folder with any of these
      // would fail as well.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      EXPECT_NE(r.error().find(folder.string()), std::string::npos) << r.error();
      // Nothing listens in a refused folder.
      EXPECT_FALSE(SingleInstance::claim(options_in(folder), launch_of("x"), {}));
    }
  }
  // The shipped folder: the runtime folder only when it is private.
  const fs::path fallback = fs::path("/tmp") / ("vorn-" + std::to_string(::geteuid()));
  ::setenv("XDG_RUNTIME_DIR", (base / "private").c_str(), 1);
  // Relies on the loop above, which created "private" with mode 0700 and "open" with 0755.
  EXPECT_EQ(default_instance_folder(), base / "private");
  ::setenv("XDG_RUNTIME_DIR", (base / "open").c_str(), 1);
  EXPECT_EQ(default_instance_folder(), fallback);
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_EQ(default_instance_folder(), fallback);
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(default_instance_folder(), fallback);
  // Giving a folder to another user takes root, so other users skip this part. The mode is 0700,
  // which leaves the owner as the only ground for refusal.
  if (::geteuid() == 0) {
    fs::create_directory(base / "theirs");
    ::chmod((base / "theirs").c_str(), 0700);
    ASSERT_EQ(::chown((base / "theirs").c_str(), kNobody, kNobody), 0);
    auto r = ensure_private_folder(base / "theirs");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("belongs to user 65534"), std::string::npos) << r.error();
  }
}

// A process of another user that reaches the socket (here through folder
// and socket modes the test opens up) is refused by its peer credentials.
TEST(SingleInstance, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  TempDir dir;
  Received received;
  auto primary = SingleInstance::claim(options_in(dir.path()), launch_of("first"), received.callback());
  ASSERT_TRUE(primary) << primary.error();
  const fs::path path = primary->primary->socket_path();
  // Search permission on the folder and write permission on the socket are what another user needs
  // to connect, so the refusal must come from the primary and not from the file system.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // Encoded before the fork, so the child only sends finished bytes. The fork copies the calling
  // thread alone, and a lock held by another thread would stay locked in the child.
  const std::string message = SingleInstance::encode(launch_of("vorn://intruder"));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first: once the user id is dropped, the process may no longer change
    // its group. The child leaves through _exit, which skips the destructors and exit handlers
    // that belong to the parent.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    const int s = connect_to(path);
    if (s < 0) ::_exit(2);
    // The primary may close before the message is out; that is a refusal too.
    if (::send(s, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) ::_exit(0);
    ::_exit(answer_of(s) == 'A' ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: accepted, 2: could not connect, 3: setuid failed";

  // The same message from this user goes through: the refusal was the peer's.
  EXPECT_EQ(hand_over(path, message), 'A');
  ASSERT_TRUE(received.wait_for(1));
  // One launch in total: the child's message, sent earlier, did not reach the callback.
  EXPECT_EQ(received.count(), 1u);
}

TEST(SingleInstance, BadMessagesAreRefusedWithoutACallback) {
  TempDir dir;
  Received received;
  auto options = options_in(dir.path());
  // The first case sends 1025 bytes, one over this bound. The short read timeout ends the idle
  // case long before the 20 seconds answer_of waits.
  options.max_message_bytes = 1024;
  options.read_timeout = 300ms;
  auto primary = SingleInstance::claim(options, launch_of("first"), received.callback());
  ASSERT_TRUE(primary) << primary.error();
  const fs::path path = primary->primary->socket_path();

  // Puts a four-byte length, highest byte first, before the body: 1025 becomes 0, 0, 4, 1. The
  // length is a separate argument so that a case can announce more than it sends, such as 40 for a
  // body of 10 bytes.
  auto framed = [](const std::string& body, std::uint32_t n) {
    std::string m{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
    return m + body;
  };
  auto body = [&](const std::string& b) { return framed(b, static_cast<std::uint32_t>(b.size())); };
  struct Case {
    const char* name;
    std::string bytes;
    bool keep_open;  // the sender neither finishes nor closes
  } cases[] = {
      {"over the bound", framed(std::string(1025, 'x'), 1025), false},
      {"length far over the bound", framed("", 0xffffffffu), false},
      {"not JSON", body("{not json"), false},
      {"not an object", body(R"(["vorn"])"), false},
      {"args not a list", body(R"({"args": "vorn", "cwd": "/"})"), false},
      {"an argument not a text", body(R"({"args": ["vorn", 7], "cwd": "/"})"), false},
      {"no folder", body(R"({"args": ["vorn"]})"), false},
      {"cut short", framed(R"({"args": [)", 40), false},
      {"header cut short", std::string("\0\0", 2), false},
      {"idle after the header", framed("", 40), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int s = connect_to(path);
    ASSERT_GE(s, 0);
    ASSERT_EQ(::send(s, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    // Ends the sending side only, so the primary sees the end of the message while the answer can
    // still be read.
    if (!c.keep_open) ::shutdown(s, SHUT_WR);
    // Both a close without an answer and any byte other than 'A' count as a refusal.
    EXPECT_NE(answer_of(s), 'A');
    ::close(s);
  }
  // Still listening: a good message after all that is taken.
  EXPECT_EQ(hand_over(path, SingleInstance::encode(launch_of("good"))), 'A');
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.count(), 1u);
  EXPECT_EQ(received.launches[0].args[1], "good");
}

}  // namespace
