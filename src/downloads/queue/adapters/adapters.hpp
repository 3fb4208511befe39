#pragma once
// The download-queue adapters: which (plugin, command) requests may be
// queued, how a request becomes a QueueItem, and how the id of the download
// a plugin started is read from its reply. Two immutable tables, built on
// first use; read from any thread without locks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/queue/queue_item.hpp"
#include "vorn/base/result.hpp"

namespace vorn::download_queue {

/// Reads the plugin's download id from its reply to a submission, if any.
using SubmittedIdExtractor = std::optional<std::string> (*)(const nlohmann::ordered_json& reply);

/// The QueueItem for the request, or "No download queue adapter registered
/// for plugin '<id>' command '<command>'" when that exact pair has none.
[[nodiscard]] Result<QueueItem> build_queue_submission(std::string_view plugin_id, std::string_view command,
                                                       nlohmann::ordered_json args);

/// The plugin's submitted-id extractor, or none.
[[nodiscard]] std::optional<SubmittedIdExtractor> find_queue_adapter(std::string_view plugin_id);

/// The plugin ids with at least one builder, each once, in byte order.
[[nodiscard]] std::vector<std::string> list_queue_adapters();

}  // namespace vorn::download_queue
