// The single-instance service: the lock, the socket and the primary's
// accept thread (see vorn/shell/plugins/single_instance.hpp).

#include "vorn/shell/plugins/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "vorn/base/panic.hpp"
#include "vorn/base/process_args.hpp"
#include "vorn/base/syscall.hpp"
#include "vorn/log/log.hpp"
#include "vorn/shell/core/app_handle.hpp"
#include "vorn/shell/core/plugin.hpp"

namespace vorn::shell {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const vorn::log::Logger kLog("Vorn::shell::single_instance");

constexpr char kAccepted = 'A';
constexpr char kRefused = 'R';
// encode writes this length prefix and receive reads it, so the two must agree on its size and
// byte order.
constexpr std::size_t kHeaderBytes = 4;

// Owns one file descriptor, with -1 for none. A move passes on the duty to close, so an early
// return closes what was opened and a descriptor is closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Clamped at 0 because poll takes a negative timeout as no limit. Parts of a millisecond are
// dropped: 250.9 ms left gives 250, and 0.4 ms gives 0, which polls without waiting.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads exactly `n` bytes before `deadline`; false on end of input, an
// error or the time limit.
bool read_exact(int fd, char* out, std::size_t n, Clock::time_point deadline) {
  std::size_t got = 0;
  // The deadline is a fixed point and the wait is recomputed each round, so a peer sending one
  // byte at a time cannot stretch it. With n == 0 the result is true at once.
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; SIGPIPE would by default
    // end the process. A short write is normal on a stream, hence the loop.
    const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

Result<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The bound leaves room for the terminating NUL copied below: where sun_path holds 108 bytes, as
  // on Linux, 107 is the longest path that fits.
  if (text.size() >= sizeof(addr.sun_path)) return vorn::fail("single instance: the socket path is too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

std::optional<LaunchInfo> decode_body(std::string_view body) {
  // With exceptions off, bad JSON or an empty body gives a discarded value, which fails the object
  // check. Unknown keys are ignored, but one argument that is not a string rejects the whole
  // message.
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto args = j.find("args");
  auto cwd = j.find("cwd");
  if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string()) return std::nullopt;
  LaunchInfo launch;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    launch.args.push_back(a.get<std::string>());
  }
  launch.cwd = cwd->get<std::string>();
  return launch;
}

// Tells claim whether to try again. After NoListener nothing was sent, so a retry cannot duplicate
// the launch; after NoAnswer the primary may already have it, so claim gives up.
enum class SendOutcome { Accepted, Refused, NoListener, NoAnswer };

// One attempt of a secondary to hand its launch over.
SendOutcome send_launch(const sockaddr_un& addr, const std::string& message, Clock::time_point deadline) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return SendOutcome::NoListener;
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return SendOutcome::NoListener;
  if (!send_all(s.get(), message)) return SendOutcome::NoAnswer;
  char answer = 0;
  if (!read_exact(s.get(), &answer, 1, deadline)) return SendOutcome::NoAnswer;
  return answer == kAccepted ? SendOutcome::Accepted : SendOutcome::Refused;
}

}  // namespace

// Lives on the heap, so the address held by the accept thread stays the same when the owning
// pointer moves.
struct SingleInstance::Impl {
  SingleInstanceOptions options;
  fs::path socket_path;
  Callback callback;
  // Held for the whole life of the primary: closing it gives up the flock and lets another launch
  // become primary.
  Fd lock;
  Fd listener;
  // Nothing is written to this pipe: closing stop_write raises POLLHUP on stop_read, which wakes
  // run.
  Fd stop_read, stop_write;
  std::thread thread;
  // Serialises stop_listening (an exit and the destructor).
  std::mutex stop_mutex;

  // Body of the accept thread. It serves one connection at a time and runs the callback itself, so
  // later launches wait in the listen queue until the callback returns.
  void run() {
    pthread_setname_np(pthread_self(), "vorn-instance");
    for (;;) {
      pollfd p[2] = {{listener.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
      const int ready = ::poll(p, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (p[1].revents & (POLLIN | POLLHUP)) != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      if (auto launch = receive(conn.get())) {
        conn.reset();  // the secondary has its answer and may end
        if (!callback) continue;
        // An exception leaving the thread's function would call std::terminate, so it is caught
        // here and handed to report_panic.
        try {
          callback(std::move(*launch));
        } catch (...) {
          vorn::report_panic(std::current_exception());
        }
      }
    }
  }

  // Reads one launch; refuses (no callback) another user, a message over the
  // bound, a malformed one and one that does not arrive in time.
  std::optional<LaunchInfo> receive(int fd) {
    // SO_PEERCRED gives the identity the kernel recorded at connect, not one the peer claims.
    // Another user gets no answer byte and just sees the connection close.
    ucred peer{};
    socklen_t len = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
      kLog.warn("⚠️ Refused a second-launch connection from user {} (pid {})", peer.uid, peer.pid);
      return std::nullopt;
    }
    // One deadline covers header and body together, so completing the header does not earn a fresh
    // timeout.
    const auto deadline = Clock::now() + options.read_timeout;
    unsigned char header[kHeaderBytes];
    if (!read_exact(fd, reinterpret_cast<char*>(header), kHeaderBytes, deadline)) {
      kLog.warn("⚠️ Second-launch message incomplete or not sent in time; ignored");
      return std::nullopt;
    }
    // The bytes are unsigned, so values above 127 are not sign-extended. Example: 00 00 01 2C
    // gives 256 + 44 = 300 body bytes.
    const std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | std::size_t{header[3]};
    // Tested before the body is allocated, since the header alone can announce almost 4 GiB.
    if (size > options.max_message_bytes) {
      kLog.warn("⚠️ Second-launch message of {} bytes refused (at most {})", size, options.max_message_bytes);
      (void)send_all(fd, std::string_view(&kRefused, 1));
      return std::nullopt;
    }
    std::string body(size, '\0');
    if (!read_exact(fd, body.data(), size, deadline)) {
      kLog.warn("⚠️ Second-launch message incomplete or not sent in time; ignored");
      return std::nullopt;
    }
    // kAccepted goes out once the message has decoded and before run calls the callback, so it
    // confirms delivery, not that the callback succeeded.
    auto launch = decode_body(body);
    if (!launch) {
      kLog.warn("⚠️ Malformed second-launch message refused");
      (void)send_all(fd, std::string_view(&kRefused, 1));
      return std::nullopt;
    }
    (void)send_all(fd, std::string_view(&kAccepted, 1));
    return launch;
  }
};

namespace {

// Why `folder` is not a private folder of this user; nothing when it is.
std::optional<std::string> private_folder_problem(const fs::path& folder) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a private folder is reported as not a
  // directory.
  if (::lstat(folder.c_str(), &st) != 0) {
    return "single instance: cannot inspect the folder " + folder.string() + ": " + errno_text(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "single instance: " + folder.string() + " is not a directory";
  if (st.st_uid != ::geteuid()) {
    return "single instance: the folder " + folder.string() + " belongs to user " + std::to_string(st.st_uid) +
           ", not to this user (" + std::to_string(::geteuid()) + ")";
  }
  // The mask takes in the set-uid, set-gid and sticky bits as well, so 01700 is rejected just like
  // 0755.
  if ((st.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "single instance: the folder " + folder.string() + " has mode " + mode +
           "; it must be 0700 (private to this user)";
  }
  return std::nullopt;
}

}  // namespace

fs::path default_instance_folder() {
  const fs::path fallback = fs::path("/tmp") / ("vorn-" + std::to_string(::geteuid()));
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return fallback;
  // A runtime folder of another user (kept by sudo, say) is not ours to use.
  if (auto problem = private_folder_problem(runtime)) {
    kLog.warn("⚠️ {}; using {} instead", *problem, fallback.string());
    return fallback;
  }
  return fs::path(runtime);
}

// Creates one level only, so the parent must exist. EEXIST is let through because the check below
// judges new and old folders alike; under /tmp another user may have made it first.
Result<void, std::string> ensure_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return vorn::fail("single instance: cannot create the folder " + folder.string() + ": " + errno_text(errno));
  }
  if (auto problem = private_folder_problem(folder)) return vorn::fail(std::move(*problem));
  return {};
}

LaunchInfo current_launch() {
  LaunchInfo launch;
  launch.args = vorn::process_arguments();
  std::error_code ec;
  // This overload does not throw: when the working directory cannot be read, cwd becomes an empty
  // string.
  launch.cwd = fs::current_path(ec).string();
  return launch;
}

// Builds what receive reads: a 4-byte length, then JSON. The replace handler turns invalid UTF-8
// in an argument into U+FFFD, where the default one would throw, so such an argument does not
// arrive byte for byte.
std::string SingleInstance::encode(const LaunchInfo& launch) {
  const std::string body = nlohmann::json{{"args", launch.args}, {"cwd", launch.cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string message;
  message.push_back(static_cast<char>((n >> 24) & 0xff));
  message.push_back(static_cast<char>((n >> 16) & 0xff));
  message.push_back(static_cast<char>((n >> 8) & 0xff));
  message.push_back(static_cast<char>(n & 0xff));
  return message + body;
}

// The flock decides the role, not the socket: whoever gets it binds and becomes primary, and
// others send their launch over. The kernel drops the lock when its holder dies, so after a crash
// the next launch can take over.
Result<SingleInstance::Claim, std::string> SingleInstance::claim(const SingleInstanceOptions& options,
                                                                 const LaunchInfo& launch,
                                                                 Callback on_second_launch) {
  VORN_TRY_VOID(ensure_private_folder(options.folder));
  const fs::path socket_path = options.folder / options.name;
  VORN_TRY(const sockaddr_un addr, socket_address(socket_path));
  const fs::path lock_path = options.folder / (options.name + ".lock");
  // Without O_CLOEXEC a program started from this process would inherit the descriptor and could
  // keep the flock alive after the primary ends. O_NOFOLLOW fails the open on a symbolic link.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) {
    return vorn::fail("single instance: cannot open the lock file " + lock_path.string() + ": " + errno_text(errno));
  }

  const std::string message = encode(launch);
  const auto deadline = Clock::now() + options.connect_timeout;
  // A holder that does not listen is still binding or is ending: waited
  // for longer than one that listens but does not answer.
  const auto lock_deadline = Clock::now() + std::max(options.connect_timeout, options.lock_wait);
  for (;;) {
    // LOCK_NB reports a held lock at once and leaves time for the hand-over. It is tried anew each
    // round, so a waiting launch becomes primary if the holder exits.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;  // this launch is the primary
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return vorn::fail("single instance: cannot lock " + lock_path.string() + ": " + errno_text(errno));
    }
    // Another launch holds the lock: hand this one over once it listens.
    switch (send_launch(addr, message, deadline)) {
      case SendOutcome::Accepted:
        return Claim{Role::Secondary, nullptr};
      case SendOutcome::Refused:
        return vorn::fail("single instance: the running instance refused this launch");
      case SendOutcome::NoAnswer:
        return vorn::fail("single instance: the running instance did not answer at " + socket_path.string());
      case SendOutcome::NoListener:
        break;
    }
    if (Clock::now() >= lock_deadline) {
      return vorn::fail("single instance: another instance holds " + lock_path.string() +
                        " but does not listen at " + socket_path.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The lock is ours: a socket still there was left by a primary that died.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return vorn::fail("single instance: cannot remove the stale socket " + socket_path.string() + ": " +
                      errno_text(errno));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->socket_path = socket_path;
  impl->callback = std::move(on_second_launch);
  impl->lock = std::move(lock);
  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // chmod comes before listen: connects are refused until then, so no connection is taken while
  // the socket still has the mode left by the umask.
  if (!impl->listener.valid() ||
      ::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(impl->listener.get(), 16) != 0) {
    return vorn::fail("single instance: cannot listen at " + socket_path.string() + ": " + errno_text(errno));
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ::unlink(socket_path.c_str());
    return vorn::fail("single instance: cannot create the stop pipe: " + errno_text(errno));
  }
  impl->stop_read = Fd(pipe_fds[0]);
  impl->stop_write = Fd(pipe_fds[1]);
  Impl* raw = impl.get();
  // Started last, when everything run reads is in place. The error returns above can therefore
  // destroy impl without a running thread.
  impl->thread = std::thread([raw] { raw->run(); });
  return Claim{Role::Primary, std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)))};
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Ends the accept thread and removes the socket but keeps the lock, so a launch arriving now finds
// no listener and waits. Must not be called from the callback: the accept thread would join
// itself.
void SingleInstance::stop_listening() {
  std::lock_guard lock(impl_->stop_mutex);
  if (!impl_->listener.valid()) return;
  impl_->stop_write.reset();  // the thread sees the pipe's end
  if (impl_->thread.joinable()) impl_->thread.join();
  // Closed only after the join, because the thread polls and accepts on this descriptor until
  // then.
  impl_->listener.reset();
  // Still under the lock: nobody else can have bound this path since.
  ::unlink(impl_->socket_path.c_str());
}

// The lock goes last. Released earlier, it would let a new primary bind the path just before
// stop_listening unlinks it.
SingleInstance::~SingleInstance() {
  stop_listening();
  impl_->lock.reset();
}

const fs::path& SingleInstance::socket_path() const { return impl_->socket_path; }

ShellPlugin single_instance_plugin(SingleInstancePluginSettings settings) {
  ShellPlugin plugin;
  plugin.name = "single-instance";
  // Makes the claim while the plugin starts. A secondary returns an error even though its
  // hand-over worked, so init succeeds only in the primary; on_handed_over runs before that error
  // is returned.
  plugin.init = [settings = std::move(settings)](AppHandle& app) -> Result<void, std::string> {
    // The service belongs to the application's state, so the handle it
    // calls back with outlives it.
    auto callback = [app = &app, on_launch = settings.on_second_launch](LaunchInfo launch) {
      if (on_launch) on_launch(*app, std::move(launch));
    };
    VORN_TRY(auto claim, SingleInstance::claim(settings.options, current_launch(), std::move(callback)));
    if (claim.role == SingleInstance::Role::Secondary) {
      if (settings.on_handed_over) settings.on_handed_over();
      return vorn::fail("single instance: this launch was handed to the running instance");
    }
    app.manage(std::shared_ptr<SingleInstance>(std::move(claim.primary)));
    return {};
  };
  return plugin;
}

}  // namespace vorn::shell
