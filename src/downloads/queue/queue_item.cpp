/*
 * Converts queue items to JSON and back, and statuses to and from text, using the header's field
 * and name tables.
 */
#include "downloads/queue/queue_item.hpp"

namespace vorn::download_queue {

// The enum value is the index, so the table must keep the enum's order: RetryScheduled is 2 and
// gives "retry_scheduled".
std::string_view status_text(QueueItemStatus s) { return kQueueItemStatusNames[static_cast<size_t>(s)].text; }

std::string_view status_display_name(QueueItemStatus s) {
  // Also indexed by enum value, so a status added or moved there must change here too.
  static constexpr std::string_view kDisplay[] = {"Pending", "Submitting", "RetryScheduled",
                                                  "Failed",  "Submitted",  "Cancelled"};
  return kDisplay[static_cast<size_t>(s)];
}

std::optional<QueueItemStatus> status_from_text(std::string_view text) {
  for (const auto& n : kQueueItemStatusNames)
    if (n.text == text) return n.value;
  return std::nullopt;
}

bool is_live(QueueItemStatus s) {
  return s == QueueItemStatus::Pending || s == QueueItemStatus::Submitting || s == QueueItemStatus::RetryScheduled;
}

nlohmann::ordered_json to_json(const QueueItem& item) {
  auto v = json::to_value(item);
  // Every member is plain text, numbers or JSON as read: writing cannot fail.
  return v ? std::move(*v) : nlohmann::ordered_json();
}

std::string to_json_text(const QueueItem& item) {
  // Invalid UTF-8 in a string becomes U+FFFD here; the default handler would throw.
  return to_json(item).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<QueueItem> queue_item_from_json_text(std::string_view text) {
  auto r = json::from_text<QueueItem>(text);
  if (!r) return fail(r.error().text());
  return std::move(*r);
}

}  // namespace vorn::download_queue
