#pragma once
// One request of the download queue and its JSON form.
//
// The JSON form is an object with fifteen keys in a fixed order, written
// compactly; it is what the column item_json of "download_queue_items"
// holds and what the queue events carry. "args" and "customData" keep the
// member order in which they were received.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/base/result.hpp"

namespace vorn::download_queue {

enum class QueueItemStatus { Pending, Submitting, RetryScheduled, Failed, Submitted, Cancelled };

/// "pending", "submitting", "retry_scheduled", "failed", "submitted", "cancelled".
[[nodiscard]] std::string_view status_text(QueueItemStatus s);
/// "Pending", "Submitting", "RetryScheduled", "Failed", "Submitted", "Cancelled".
[[nodiscard]] std::string_view status_display_name(QueueItemStatus s);
[[nodiscard]] std::optional<QueueItemStatus> status_from_text(std::string_view text);
/// pending, submitting and retry_scheduled.
[[nodiscard]] bool is_live(QueueItemStatus s);

struct QueueItem {
  std::string id;
  std::string plugin_id;
  std::string command;
  nlohmann::ordered_json args;
  std::string dedupe_key;
  QueueItemStatus status = QueueItemStatus::Pending;
  uint32_t attempts = 0;
  uint32_t max_attempts = 0;
  int64_t next_attempt_at = 0;
  std::optional<std::string> last_error;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<std::string> submitted_download_id;
  std::string display_name;
  nlohmann::ordered_json custom_data;  // null when there is none

  bool operator==(const QueueItem&) const = default;
};

[[nodiscard]] nlohmann::ordered_json to_json(const QueueItem& item);
/// The compact JSON text of the item.
[[nodiscard]] std::string to_json_text(const QueueItem& item);

/// Reads an item from JSON text: an object (twelve required keys;
/// "lastError", "submittedDownloadId" and "customData" may be missing;
/// unknown keys ignored; a key given twice refused) or an array of the
/// fifteen values in key order. The error names the fault.
[[nodiscard]] Result<QueueItem> queue_item_from_json_text(std::string_view text);
/// The same from an already parsed value (no duplicate check possible).
[[nodiscard]] Result<QueueItem> queue_item_from_json(const nlohmann::ordered_json& value);

}  // namespace vorn::download_queue
