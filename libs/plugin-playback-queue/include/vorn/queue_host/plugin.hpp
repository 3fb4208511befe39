#pragma once
// The "playback-queue" shell plugin: the commands "queue_dispatch",
// "queue_snapshot" and "queue_restore", the host task that alone owns the
// queue (QueueHost over the application's shared runtime), its dwell timer
// and write-behind tasks, the file's writer thread, warm-up requests, the
// listener of the native player's "plugin:native-player:playlist-advanced",
// and the exit flush.
//
// Threads: commands and the run-event hook only send to the host's channel
// (never wait on the GTK thread); the host task serves one message at a
// time and never waits for the disk: a flush is answered once the writer
// has the state on disk. Warm-ups run on the shared runtime, at most two at
// once.

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include <vorn/base/result.hpp>
#include <vorn/playback_queue/core.hpp>
#include <vorn/runtime/channel.hpp>
#include <vorn/runtime/limits.hpp>
#include <vorn/shell/core/plugin.hpp>

namespace vorn::shell {
class AppHandle;
}

namespace vorn::queue_host {

namespace msg {
struct Dispatch {
  std::unique_ptr<playback_queue::QueueEvent> event;
  rt::OneshotSender<Result<playback_queue::Effects, std::string>> reply;
};
struct Snapshot {
  rt::OneshotSender<playback_queue::QueueSnapshot> reply;
};
struct Restore {
  std::unique_ptr<playback_queue::QueueSnapshot> snapshot;
  rt::OneshotSender<bool> reply;
};
struct Flush {
  rt::OneshotSender<bool> reply;
};
/// The host's own write-behind timer ran out.
struct WriteBehind {
  std::uint64_t generation = 0;
};
}  // namespace msg

using QueueHostMessage = std::variant<msg::Dispatch, msg::Snapshot, msg::Restore, msg::Flush, msg::WriteBehind>;

/// Managed state: the sender of the host's channel.
struct QueueHostState {
  rt::MpscSender<QueueHostMessage> sender;
};

/// How long a real exit waits for the final flush (never the GTK thread).
inline constexpr rt::Limit kExitFlushLimit{"queue exit flush", std::chrono::milliseconds(1000)};

/// Bounds of one warm-up request.
struct WarmUpLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds total{15000};
};
/// Starts a GET of an http or https `url` on the shared runtime (the network
/// thread does the work) so its host has the stream ready, unless two are
/// in flight already; true when it started. Nothing waits for it.
bool warm_up_url(std::string url, WarmUpLimits limits = {});
/// Warm-ups started and not yet ended.
[[nodiscard]] int warm_ups_in_flight();

/// Starts the host task on the shared runtime; returns its channel.
[[nodiscard]] rt::MpscSender<QueueHostMessage> spawn_queue_host(shell::AppHandle& app);
/// Sends `event` and waits for its effects ("queue actor gone" / "queue actor dropped").
[[nodiscard]] rt::Awaitable<Result<playback_queue::Effects, std::string>> dispatch_queue_event(
    rt::MpscSender<QueueHostMessage> sender, playback_queue::QueueEvent event);
/// Sends `Flush` without waiting.
void flush_queue_host(const rt::MpscSender<QueueHostMessage>& sender);
/// Sends `Flush` and waits up to `limit` for the write (a real exit, off
/// the GTK thread); false when it did not finish in time.
bool flush_queue_host_and_wait(const rt::MpscSender<QueueHostMessage>& sender, std::chrono::milliseconds limit);
/// The same from a task (the signal listeners): waits without blocking a worker.
[[nodiscard]] rt::Awaitable<bool> flush_queue_host_within(rt::MpscSender<QueueHostMessage> sender,
                                                          std::chrono::milliseconds limit);

/// The plugin, for the application builder.
[[nodiscard]] shell::ShellPlugin playback_queue_plugin();

}  // namespace vorn::queue_host
