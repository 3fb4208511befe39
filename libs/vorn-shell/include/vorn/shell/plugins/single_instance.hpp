#pragma once
// One running instance per user: the first launch becomes the primary and
// listens on a per-user Unix stream socket; a later launch hands its
// arguments and working directory to it and ends.
//
//   auto claim = SingleInstance::claim(options, this_launch, on_second_launch);
//   if (claim->role == SingleInstance::Role::Secondary) exit(0);
//   app.manage(std::move(claim->primary));   // listens until destroyed
//
// Who may talk to the primary: the socket lives in a folder that must be a
// real directory owned by this user with mode 0700 (else nothing starts),
// the socket itself is 0600, and every connection's peer user (SO_PEERCRED)
// must be this process's user; a message is bounded in size and read under
// a time limit, and anything else is refused without a callback.
//
// Two launches never both become primary: an exclusive lock (flock) on a
// file beside the socket is taken before the socket is bound and held for
// the primary's whole life. A socket left by a primary that died has no
// listener; the next primary removes it and binds afresh.
//
// Threads: claim() runs on the caller's thread. The primary accepts and
// reads on a thread of its own ("vorn-instance"), one connection at a time,
// and calls the callback there. Destroying the primary stops that thread
// (waiting for a callback in progress), removes the socket and releases the
// lock.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/result.hpp"

namespace vorn::shell {

class AppHandle;
struct ShellPlugin;

/// What a launch hands over: its argument list (the program first) and its
/// working directory.
struct LaunchInfo {
  std::vector<std::string> args;
  std::string cwd;
};

struct SingleInstanceOptions {
  /// The folder of the socket and its lock file.
  std::filesystem::path folder;
  /// The socket's file name; the lock file is this name + ".lock".
  std::string name = "vorn-instance.sock";
  /// Largest message the primary reads; a longer one is refused.
  std::size_t max_message_bytes = 256 * 1024;
  /// How long the primary waits for a whole message on one connection.
  std::chrono::milliseconds read_timeout{2000};
  /// How long a secondary tries to reach the primary (which may still be
  /// binding) and then waits for its acknowledgement.
  std::chrono::milliseconds connect_timeout{5000};
  /// How long a launch waits for the lock while its holder does not listen
  /// (a primary that is still binding, or one that is ending and no longer
  /// takes hand-overs); then it becomes the primary. Longer than an exit
  /// takes.
  std::chrono::milliseconds lock_wait{20000};
};

/// The shipped folder: $XDG_RUNTIME_DIR when it is an absolute path naming
/// a private folder of this user, else /tmp/vorn-<uid> (created 0700 by
/// claim()); a runtime folder that is not private is named in a warning.
[[nodiscard]] std::filesystem::path default_instance_folder();

/// Checks that `folder` is a directory (not a link) owned by this process's
/// user with mode 0700, creating it with that mode when it is missing.
/// Error: a text naming the folder and what is wrong.
[[nodiscard]] Result<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

/// This launch as the kernel and the file system see it.
[[nodiscard]] LaunchInfo current_launch();

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };
  using Callback = std::function<void(LaunchInfo)>;
  struct Claim {
    Role role = Role::Primary;
    /// The listening service (Primary only).
    std::unique_ptr<SingleInstance> primary;
  };

  /// Becomes the primary, or hands `launch` to the running one and returns
  /// Secondary once it acknowledged. `on_second_launch` is the primary's
  /// callback for every later launch. Errors: the folder is not private, the
  /// socket cannot be bound, or a running primary did not answer in time.
  [[nodiscard]] static Result<Claim, std::string> claim(const SingleInstanceOptions& options,
                                                        const LaunchInfo& launch, Callback on_second_launch);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  [[nodiscard]] const std::filesystem::path& socket_path() const;

  /// Stops taking hand-overs, for an exit under way: the listening thread
  /// ends (after a callback in progress) and the socket is removed, but the
  /// lock is kept until this object or the process goes. A later launch
  /// then finds no listener while the lock is held, waits for the lock and
  /// becomes the primary instead of being handed to an instance that is
  /// ending. Idempotent; any thread but the service's own.
  void stop_listening();

  /// The message a launch sends (a 4-byte big-endian length, then a JSON
  /// object {"args": [...], "cwd": "..."}); tests use it to speak the
  /// protocol by hand.
  [[nodiscard]] static std::string encode(const LaunchInfo& launch);

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct SingleInstancePluginSettings {
  SingleInstanceOptions options;
  /// The primary's callback for each later launch; runs on the service's
  /// thread.
  std::function<void(AppHandle&, LaunchInfo)> on_second_launch;
  /// Runs when this launch was handed to the running instance; ends the
  /// process (if it returns, building fails with a text that says so).
  std::function<void()> on_handed_over;
};

/// The "single-instance" shell plugin: its init hook claims the instance
/// for this launch (current_launch()) before any window exists. As the
/// primary it keeps the service as managed state (SingleInstance), so it
/// listens until the application's state is destroyed; as a secondary it
/// runs on_handed_over. A claim error ends building with that error.
[[nodiscard]] ShellPlugin single_instance_plugin(SingleInstancePluginSettings settings);

}  // namespace vorn::shell
