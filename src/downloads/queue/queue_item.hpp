#pragma once
// One request of the download queue and its JSON form.
//
// The JSON form is an object with fifteen keys in a fixed order, written
// compactly; it is what the column item_json of "download_queue_items"
// holds and what the queue events carry. "args" and "customData" keep the
// member order in which they were received.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/base/result.hpp"
#include "vorn/json/json.hpp"

namespace vorn::download_queue {

enum class QueueItemStatus { Pending, Submitting, RetryScheduled, Failed, Submitted, Cancelled };

inline constexpr json::EnumName<QueueItemStatus> kQueueItemStatusNames[] = {
    {QueueItemStatus::Pending, "pending"},   {QueueItemStatus::Submitting, "submitting"},
    {QueueItemStatus::RetryScheduled, "retry_scheduled"}, {QueueItemStatus::Failed, "failed"},
    {QueueItemStatus::Submitted, "submitted"}, {QueueItemStatus::Cancelled, "cancelled"},
};
constexpr auto json_enum_names(QueueItemStatus) { return json::names(kQueueItemStatusNames); }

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

  static constexpr auto json_record() {
    using json::field;
    using json::Presence;
    using S = QueueItem;
    return json::record<S>(
        "QueueItem", field("id", &S::id), field("pluginId", &S::plugin_id).named("plugin_id"),
        field("command", &S::command), field("args", &S::args),
        field("dedupeKey", &S::dedupe_key).named("dedupe_key"), field("status", &S::status),
        field("attempts", &S::attempts), field("maxAttempts", &S::max_attempts).named("max_attempts"),
        field("nextAttemptAt", &S::next_attempt_at).named("next_attempt_at"),
        field("lastError", &S::last_error, Presence::optional).named("last_error"),
        field("createdAt", &S::created_at).named("created_at"),
        field("updatedAt", &S::updated_at).named("updated_at"),
        field("submittedDownloadId", &S::submitted_download_id, Presence::optional)
            .named("submitted_download_id"),
        field("displayName", &S::display_name).named("display_name"),
        field("customData", &S::custom_data, Presence::optional).named("custom_data"));
  }
};

[[nodiscard]] nlohmann::ordered_json to_json(const QueueItem& item);
/// The compact JSON text of the item.
[[nodiscard]] std::string to_json_text(const QueueItem& item);

/// Reads an item from JSON text: an object (twelve required keys;
/// "lastError", "submittedDownloadId" and "customData" may be missing;
/// unknown keys ignored; a key given twice refused) or an array of the
/// fifteen values in key order. The error names the fault.
[[nodiscard]] Result<QueueItem> queue_item_from_json_text(std::string_view text);

}  // namespace vorn::download_queue
