#pragma once
// The queue's one hook into a native player host: whether to loop the
// current item, following the queue's repeat mode.
//
// A native player host, where a platform has one, registers a
// `PlayerHostHandle` as managed state; this platform registers none, so
// `sync_player_loop` finds nothing and does nothing.
//
// Thread: any; sending never waits (the channel is unbounded and `SetLoop`
// expects no reply).

#include <string>
#include <string_view>
#include <variant>

#include <vorn/base/result.hpp>
#include <vorn/playback_queue/records.hpp>
#include <vorn/runtime/channel.hpp>

namespace vorn::shell {
class AppHandle;
}

namespace vorn::native_player {

/// Loop the current item (true exactly for repeat "one").
struct SetLoop {
  bool looping = false;
  bool operator==(const SetLoop&) const = default;
};

using PlayerHostCommand = std::variant<SetLoop>;

/// Managed state of a native player host: its command channel.
struct PlayerHostHandle {
  rt::MpscSender<PlayerHostCommand> sender;
};

class NativePlayerError {
 public:
  enum class Kind { Shell, NotAvailable, HostFailure };
  [[nodiscard]] static NativePlayerError shell(std::string message) { return {Kind::Shell, std::move(message)}; }
  [[nodiscard]] static NativePlayerError not_available() { return {Kind::NotAvailable, {}}; }
  [[nodiscard]] static NativePlayerError host_failure(std::string message) {
    return {Kind::HostFailure, std::move(message)};
  }
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string text() const;

 private:
  NativePlayerError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

/// Queues `command` without waiting; "playback host: host actor stopped"
/// when the host's channel is closed (the command is dropped).
[[nodiscard]] Result<void, NativePlayerError> send_to_player_host(const PlayerHostHandle& handle,
                                                                  PlayerHostCommand command);

/// Tells a registered player host to loop exactly under repeat "one";
/// without one, or when sending fails, nothing happens and nothing is said.
void sync_player_loop(shell::AppHandle& app, playback_queue::Repeat repeat);

}  // namespace vorn::native_player
