#pragma once
// The queue host's logic: it owns the one `QueueState`, runs each event
// through the reducer, acts on the effects in order and keeps the file up
// to date. Everything it does to the outside goes through `HostPorts`, so
// the same logic runs in the host task and, in virtual time, in tests.
//
// Writing: a dispatch writes when more than 400 ms have passed since the
// last write (host start counts as one); otherwise it (re)arms the
// write-behind, which writes 1 s after the last dispatch. A restore writes
// at once; a flush writes a dirty state. A failed write keeps the state
// dirty, so the write-behind and the exit flush try again. In the program a
// write only hands the snapshot to the file's writer thread
// (queue_writer.hpp), and the snapshot event's text is written only for
// the page that gets it: a dispatch costs the reducer and a snapshot that
// shares the state's entries and play order.
//
// Thread: one owner, the host task; nothing here locks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include <vorn/base/result.hpp>
#include <vorn/playback_queue/core.hpp>

namespace vorn::queue_host {

using HostClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kWriteInterval{400};
inline constexpr std::chrono::milliseconds kWriteBehind{1000};

/// The host's effects on the world.
struct HostPorts {
  std::function<HostClock::time_point()> now;
  /// Sends one event to every web view; failures are the port's to absorb.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  /// Sends the snapshot event; the port writes its text only when a page
  /// takes it (a page that is behind gets only the latest).
  std::function<void(playback_queue::QueueSnapshot snapshot)> emit_snapshot;
  /// Starts the dwell timer (aborting a running one) / stops it.
  std::function<void(std::uint64_t after_ms)> set_timer;
  std::function<void()> cancel_timer;
  /// (Re)arms the write-behind to call `write_behind_due` after `delay`.
  std::function<void(std::chrono::milliseconds delay)> arm_write_behind;
  /// Requests the URL once in the background; the outcome is not used.
  std::function<void(std::string url)> warm_up;
  std::function<void(playback_queue::Repeat)> sync_loop;
  std::function<Result<void, std::string>(const playback_queue::QueueSnapshot&)> persist;
};

inline constexpr std::string_view kLoadItemEvent = "plugin:playback-queue:load-item";
inline constexpr std::string_view kPreloadNextEvent = "plugin:playback-queue:preload-next";
inline constexpr std::string_view kNeedsMoreEvent = "plugin:playback-queue:needs-more";
inline constexpr std::string_view kEndedEvent = "plugin:playback-queue:ended";
inline constexpr std::string_view kDeltaEvent = "plugin:playback-queue:delta";
inline constexpr std::string_view kSnapshotEvent = "plugin:playback-queue:snapshot";

class QueueHost {
 public:
  /// Starts from `loaded` (restored, loop flag synced, nothing emitted) or
  /// from the empty queue; the start counts as a write.
  QueueHost(HostPorts ports, std::optional<playback_queue::QueueSnapshot> loaded);

  playback_queue::Effects dispatch(playback_queue::QueueEvent event);
  void restore(playback_queue::QueueSnapshot snapshot);
  void flush();
  void write_behind_due();
  [[nodiscard]] playback_queue::QueueSnapshot snapshot() const;
  [[nodiscard]] bool dirty() const { return dirty_; }

 private:
  void apply_timer_effects(const playback_queue::Effects& effects);
  void emit_effect(const playback_queue::QueueEffect& effect);
  void write(const playback_queue::QueueSnapshot& snapshot);

  HostPorts ports_;
  playback_queue::QueueState state_;
  HostClock::time_point last_write_;
  bool dirty_ = false;
};

}  // namespace vorn::queue_host
