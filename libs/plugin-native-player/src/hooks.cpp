/*
 * Forwards the queue's repeat mode to a native player host, found through the application's
 * managed state, and words the errors.
 */
#include <vorn/native_player/hooks.hpp>

#include <vorn/shell/core/app_handle.hpp>

namespace vorn::native_player {

std::string NativePlayerError::text() const {
  switch (kind_) {
    case Kind::Shell: return message_;
    case Kind::NotAvailable: return "native player is not available on this platform";
    case Kind::HostFailure: return "playback host: " + message_;
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return message_;
}

Result<void, NativePlayerError> send_to_player_host(const PlayerHostHandle& handle, PlayerHostCommand command) {
  // A copy of the sender: one sender object is not used by two threads at once.
  rt::MpscSender<PlayerHostCommand> sender = handle.sender;
  // A failed send is always reported as a stopped host.
  if (!sender.try_send(std::move(command))) return fail(NativePlayerError::host_failure("host actor stopped"));
  return {};
}

// Off and All both send false, so leaving repeat "one" also clears the host's loop flag.
void sync_player_loop(shell::AppHandle& app, playback_queue::Repeat repeat) {
  auto handle = app.try_state<PlayerHostHandle>();
  if (!handle) return;
  (void)send_to_player_host(*handle, SetLoop{repeat == playback_queue::Repeat::One});
}

}  // namespace vorn::native_player
