#include "downloads/queue/worker.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "downloads/queue/adapters/adapters.hpp"
#include "downloads/queue/download_queue.hpp"
#include "events/emit_json_event.hpp"
#include "plugin_host/lifecycle/dispatch.hpp"
#include "plugin_store/plugin_store.hpp"
#include "vorn/log/log.hpp"
#include "vorn/shell/core/app_handle.hpp"

namespace vorn::download_queue {

namespace {

const vorn::log::Logger kWorkerLog("Vorn::download_queue::worker");

constexpr const char* kNoSlotText = "no submission slot available";

int64_t seconds_of(std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

std::atomic<TimeoutRecordingHook> g_timeout_recording_hook{nullptr};

/// Where a submission's call stands, shared by the call and its time-out
/// watch. The flags decide under the mutex who settles the attempt; the
/// settling itself (database, events) runs with no lock held. A success that
/// ends while the watch is still recording the time-out is handed to the
/// watch with the permit, so the item is settled once, after the time-out,
/// and no claim comes between the two.
struct SubmissionState {
  std::mutex mutex;
  bool call_ended = false;
  bool timed_out = false;
  bool timeout_recorded = false;
  std::optional<plugin_api::JsonValue> late_success;
  std::optional<rt::Semaphore::Permit> late_permit;
};

void emit_unhealthy(const WorkerShared& shared, const std::string& plugin_id) {
  if (!shared.policy.events) return;
  plugin_api::JsonValue payload = plugin_api::JsonValue::object();
  payload["pluginId"] = plugin_id;
  payload["consecutiveTimeouts"] = QueueHealthTracker::kThreshold;
  payload["timestamp"] = unix_now_secs();
  events::emit_json_event(*shared.policy.events, kQueueUnhealthy, payload);
}

/// A failed call: the health watch, the give-up decision, the back-off.
void settle_failure(WorkerShared& shared, const QueueItem& item, const std::string& error) {
  const auto& policy = shared.policy;
  if (error.find("timed out") != std::string::npos && shared.health.record_timeout(item.plugin_id))
    emit_unhealthy(shared, item.plugin_id);
  const int64_t now = policy.queue->now();
  const int64_t age = std::max<int64_t>(0, now - item.created_at);
  const bool terminal = item.attempts + 1 >= item.max_attempts || age >= policy.max_item_age.count();
  const auto delay = static_cast<int64_t>(retry_delay(item.attempts, policy));
  policy.queue->record_attempt_failure(item.id, error, now + delay, terminal, true);
}

void settle_success(WorkerShared& shared, const QueueItem& item, const plugin_api::JsonValue& reply, bool late) {
  shared.health.reset(item.plugin_id);
  std::string download_id = item.id;
  if (auto extract = find_queue_adapter(item.plugin_id)) {
    if (auto id = (*extract)(reply)) download_id = std::move(*id);
  }
  shared.policy.queue->mark_submitted(item.id, download_id, late);
}

/// Sleeps for the submission limit; when the call has not ended by then,
/// records the time-out. The submission's handle leaves the queue's table
/// first, so a cancel no longer aborts the call that runs on.
rt::Awaitable<void> watch_submission(std::shared_ptr<WorkerShared> shared, QueueItem item,
                                     std::shared_ptr<SubmissionState> state) {
  const auto limit = kSubmissionTimeout.get();
  co_await rt::sleep_for(limit);
  {
    std::lock_guard lock(state->mutex);
    if (state->call_ended) co_return;
    state->timed_out = true;
  }
  if (auto hook = g_timeout_recording_hook.load(std::memory_order_acquire)) hook(item.id);
  shared->policy.queue->end_submission(item.id);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  settle_failure(*shared, item, fmt::format("Submission to plugin '{}' timed out after {} s", item.plugin_id, secs));
  std::optional<plugin_api::JsonValue> late;
  std::optional<rt::Semaphore::Permit> permit;
  {
    std::lock_guard lock(state->mutex);
    state->timeout_recorded = true;
    late = std::move(state->late_success);
    permit = std::move(state->late_permit);
  }
  if (late) settle_success(*shared, item, *late, true);
}

}  // namespace

void set_timeout_recording_hook(TimeoutRecordingHook hook) {
  g_timeout_recording_hook.store(hook, std::memory_order_release);
}

uint64_t retry_delay_with(uint32_t attempts, const QueueWorkerPolicy& policy, double u) {
  const double base = static_cast<double>(policy.base_retry_delay.count()) / 1000.0;
  const double most = static_cast<double>(policy.max_retry_delay.count()) / 1000.0;
  const double nominal = base * std::pow(policy.backoff_multiplier, static_cast<int>(attempts));
  const double capped = std::min(nominal, most);
  const double delay = capped + capped * policy.jitter_fraction * (2.0 * u - 1.0);
  if (!(delay > 0)) return 0;
  return static_cast<uint64_t>(delay);
}

uint64_t retry_delay(uint32_t attempts, const QueueWorkerPolicy& policy) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  double u = 0;
  if (since.count() >= 0) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
    u = static_cast<double>(nanos % 1'000'000) / 1'000'000.0;
  }
  return retry_delay_with(attempts, policy, u);
}

bool QueueHealthTracker::record_timeout(const std::string& plugin_id) {
  auto counts = counts_.lock();
  if (!counts) vorn::panic(counts.error().message());
  return ++(**counts)[plugin_id] == kThreshold;
}

void QueueHealthTracker::reset(const std::string& plugin_id) {
  auto counts = counts_.lock();
  if (!counts) vorn::panic(counts.error().message());
  (*counts)->erase(plugin_id);
}

rt::Awaitable<void> submit_queue_item(std::shared_ptr<WorkerShared> shared, QueueItem item,
                                      rt::Semaphore::Permit permit) {
  const auto& policy = shared->policy;
  auto& queue = *policy.queue;

  // The store decides first whether the plugin may run; a refusal costs no attempt.
  std::optional<plugins::PluginBlockReason> blocked;
  if (auto store = policy.app ? policy.app->try_state<plugins::PluginStoreMutex>() : nullptr) {
    auto guard = store->lock();
    if (!guard) vorn::panic("plugin store mutex poisoned");
    blocked = (*guard)->block_reason(item.plugin_id);
  }
  if (blocked) {
    queue.record_attempt_failure(item.id, "plugin unavailable: " + blocked->message,
                                 queue.now() + seconds_of(policy.unavailable_plugin_delay), false, false);
    queue.end_submission(item.id);
    permit.release();
    co_return;
  }

  auto state = std::make_shared<SubmissionState>();
  // Ends the watch however this task ends (a cancel aborts it mid-call).
  struct EndWatch {
    rt::TaskHandle task;
    ~EndWatch() { task.abort(); }
  } watch{rt::global_runtime()->spawn("download-queue-submission-watch", watch_submission(shared, item, state))};
  plugins::lifecycle::CommandResult result = fail(plugin_api::PluginError::message(std::string()));
  // A cancel that came while the call waited for the registry lock can lose
  // the race with the lock's release; the item's own state decides then,
  // before any plugin code runs.
  bool cancelled_before_call = false;
  auto still_queued = [&queue, &cancelled_before_call, id = item.id] {
    cancelled_before_call = !queue.get(id).has_value();
    return !cancelled_before_call;
  };
  {
    auto call = plugins::lifecycle::dispatch_plugin_command(policy.registry, item.plugin_id, item.command, item.args,
                                                            std::move(still_queued));
    result = co_await std::move(call);
  }
  if (cancelled_before_call) {
    permit.release();
    co_return;
  }
  bool late = false;
  bool handed_over = false;
  {
    std::lock_guard lock(state->mutex);
    state->call_ended = true;
    late = state->timed_out;
    if (late && !state->timeout_recorded && result) {
      state->late_success = std::move(*result);
      state->late_permit.emplace(std::move(permit));
      handed_over = true;
    }
  }
  if (handed_over) co_return;  // the watch settles it after the time-out
  if (result) {
    settle_success(*shared, item, *result, late);
  } else if (!late) {
    settle_failure(*shared, item, result.error().display());
  }
  if (!late) queue.end_submission(item.id);
  permit.release();
}

void run_worker_tick(const std::shared_ptr<WorkerShared>& shared) {
  auto& queue = *shared->policy.queue;
  for (const auto& plugin_id : shared->policy.plugin_ids) {
    auto& slots = shared->plugin_slots.at(plugin_id);
    const auto free = slots->available_permits();
    if (free == 0) continue;
    auto claimed = queue.claim_due(plugin_id, static_cast<uint32_t>(free), queue.now());
    for (auto& item : claimed) {
      auto permit = slots->try_acquire();
      if (!permit) {
        queue.record_attempt_failure(item.id, kNoSlotText, queue.now(), false, false);
        continue;
      }
      const std::string id = item.id;
      rt::TaskHandle task = rt::global_runtime()->spawn(
          "download-queue-submission", submit_queue_item(shared, std::move(item), std::move(*permit)));
      queue.begin_submission(id, task);
      // A submission that ended before its handle was stored has already
      // removed nothing: remove the handle here.
      if (task.is_finished()) queue.end_submission(id);
    }
  }
}

rt::Awaitable<void> DownloadQueueWorker::run(QueueWorkerPolicy policy) {
  auto shared = std::make_shared<WorkerShared>();
  shared->policy = std::move(policy);
  for (const auto& id : shared->policy.plugin_ids)
    shared->plugin_slots[id] = std::make_shared<rt::Semaphore>(shared->policy.submission_slots_per_plugin);
  // The first tick claims from the loaded queue, awaited rather than
  // blocked on.
  co_await shared->policy.queue->loaded();
  auto next = std::chrono::steady_clock::now();
  while (true) {
    run_worker_tick(shared);
    next += shared->policy.tick_interval;
    const auto wait = next - std::chrono::steady_clock::now();
    if (wait > rt::Duration::zero()) {
      co_await rt::sleep_for(wait);
    } else {
      next = std::chrono::steady_clock::now();  // a late pass does not bunch the next ones
    }
  }
}

}  // namespace vorn::download_queue
