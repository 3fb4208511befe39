#pragma once
// The download-queue commands: thin calls of the DownloadQueue, with
// "enqueue_download" building its item through the adapters first. Errors
// are the queue's and the adapters' texts, unchanged.

#include <memory>
#include <string>

#include "vorn/base/result.hpp"
#include "vorn/plugin_api/plugin_api.hpp"

namespace vorn::download_queue {

class DownloadQueue;

using QueueReply = Result<plugin_api::JsonValue, std::string>;
using QueuePtr = std::shared_ptr<DownloadQueue>;

/// The stored item, or the live item holding the same dedupe key.
[[nodiscard]] QueueReply enqueue_download(QueuePtr queue, std::string plugin_id, std::string command,
                                          plugin_api::JsonValue args);
[[nodiscard]] QueueReply list_queue_items(QueuePtr queue);
[[nodiscard]] QueueReply list_queue_items_by_plugin(QueuePtr queue, std::string plugin_id);
/// The updated item.
[[nodiscard]] QueueReply retry_queued_download(QueuePtr queue, std::string id);
/// Null.
[[nodiscard]] QueueReply cancel_queued_download(QueuePtr queue, std::string id);

}  // namespace vorn::download_queue
