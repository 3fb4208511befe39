#pragma once
// The download-queue worker (module `download_queue::worker`): claims due
// queue items and submits them to their download plugin. Entry point only
// for now: the submission loop, its back-off and the health watch come with
// the downloads work; run() ends at once and nothing is submitted.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <vorn/runtime/awaitable.hpp>
#include <vorn/runtime/runtime.hpp>

#include "plugins/registry/plugin_registry.hpp"

namespace vorn::shell {
class AppHandle;
}
namespace vorn::events {
class EventBus;
}

namespace vorn::download_queue {

class DownloadQueue;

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
  std::shared_ptr<events::EventBus> events;
};

/// The plugin ids for which a download-queue adapter is registered, sorted.
/// No adapter exists yet: empty.
[[nodiscard]] std::vector<std::string> list_queue_adapters();

class DownloadQueueWorker {
 public:
  /// The worker task, for the life of the process.
  [[nodiscard]] static rt::Awaitable<void> run(QueueWorkerPolicy policy);
};

/// Managed state: the handle of the spawned worker task (nothing reads it).
struct DownloadQueueWorkerTask {
  rt::TaskHandle handle;
};

}  // namespace vorn::download_queue
