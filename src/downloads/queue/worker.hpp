#pragma once
// The download-queue worker (log target "Vorn::download_queue::worker"):
// every tick it claims the due items of each plugin with a queue adapter,
// one running submission per plugin at a time, and starts one submission
// task per claimed item. A submission checks that the store lets the plugin
// run, calls the item's command through dispatch_plugin_command and settles
// the attempt in the queue: submitted, or rescheduled with back-off and
// jitter, or given up at the attempt limit or at the item's maximum age.
//
// A submission is bounded (kSubmissionTimeout): when the call has not ended
// by then, a counted failure "Submission to plugin '<id>' timed out after
// <n> s" is recorded. The call itself is not cancelled: it runs on, and its
// task keeps the plugin's permit and the route's in-flight token until it
// ends, so the plugin gets no second submission meanwhile and cannot be
// unloaded under running code. A success that comes late still settles the
// item (it leaves the queue).
//
// Health: five time-outs of one plugin in a row (texts containing "timed
// out", exactly) with no success between send one "download:queue_unhealthy".
//
// Threads: the loop and each submission are tasks of the global runtime;
// the tracker's mutex is held only while one count changes; no lock is held
// while an event goes out.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <vorn/runtime/awaitable.hpp>
#include <vorn/runtime/limits.hpp>
#include <vorn/runtime/poison_mutex.hpp>
#include <vorn/runtime/runtime.hpp>
#include <vorn/runtime/semaphore.hpp>

#include "downloads/queue/queue_item.hpp"
#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::download_queue {

class DownloadQueue;

/// How long a submission's plugin call may run before it counts as failed.
inline constexpr rt::Limit kSubmissionTimeout{"queue_submission_timeout", std::chrono::milliseconds(60'000)};

inline constexpr const char* kQueueUnhealthy = "download:queue_unhealthy";

/// The worker's settings, in the order the plugin-system start gives them.
struct QueueWorkerPolicy {
  std::vector<std::string> plugin_ids;
  double backoff_multiplier = 2.0;
  double jitter_fraction = 0.2;
  unsigned submission_slots_per_plugin = 1;
  std::chrono::milliseconds tick_interval{2'000};
  std::chrono::milliseconds base_retry_delay{5'000};
  std::chrono::milliseconds max_retry_delay{300'000};
  std::chrono::seconds max_item_age{86'400};
  std::chrono::milliseconds unavailable_plugin_delay{10'000};
  std::shared_ptr<DownloadQueue> queue;
  std::shared_ptr<plugins::registry::SharedPluginRegistry> registry;
  std::shared_ptr<shell::AppHandle> app;
  std::shared_ptr<plugin_api::EventEmitter> events;
};

/// Whole seconds to wait after a counted failure, given the attempts before
/// it: base × multiplier^attempts, capped, spread by ±jitter with `u` in
/// [0, 1), fraction dropped, never negative.
[[nodiscard]] uint64_t retry_delay_with(uint32_t attempts, const QueueWorkerPolicy& policy, double u);
/// The same with u from the wall clock's nanoseconds within the second.
[[nodiscard]] uint64_t retry_delay(uint32_t attempts, const QueueWorkerPolicy& policy);

/// Consecutive time-outs per plugin since its last success.
class QueueHealthTracker {
 public:
  static constexpr uint32_t kThreshold = 5;
  /// One more time-out; true exactly when the count reaches the threshold.
  [[nodiscard]] bool record_timeout(const std::string& plugin_id);
  void reset(const std::string& plugin_id);

 private:
  rt::PoisonMutex<std::map<std::string, uint32_t>> counts_{"queue health tracker mutex poisoned"};
};

/// Called by a submission's time-out watch once it has decided that the call
/// timed out and before it records the failure: the call may end meanwhile.
using TimeoutRecordingHook = void (*)(const std::string& item_id);
/// Installs a process-wide hook (nullptr removes it). For tests only.
void set_timeout_recording_hook(TimeoutRecordingHook hook);

/// What the loop and its submissions share.
struct WorkerShared {
  QueueWorkerPolicy policy;
  QueueHealthTracker health;
  std::map<std::string, std::shared_ptr<rt::Semaphore>> plugin_slots;
};

/// One pass of the loop: claims and starts submissions for every polled
/// plugin with a free permit.
void run_worker_tick(const std::shared_ptr<WorkerShared>& shared);

/// One claimed item's submission, holding its plugin's permit until it ends.
[[nodiscard]] rt::Awaitable<void> submit_queue_item(std::shared_ptr<WorkerShared> shared, QueueItem item,
                                                    rt::Semaphore::Permit permit);

class DownloadQueueWorker {
 public:
  /// The worker task, for the life of the process: the first pass at once,
  /// then one every tick_interval.
  [[nodiscard]] static rt::Awaitable<void> run(QueueWorkerPolicy policy);
};

/// Managed state: the handle of the spawned worker task (nothing reads it).
struct DownloadQueueWorkerTask {
  rt::TaskHandle handle;
};

}  // namespace vorn::download_queue
