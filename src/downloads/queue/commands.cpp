/*
 * Exposes the queue's operations as calls that take plain values and answer with JSON. An error
 * from a step is handed back before the next one runs, so a plugin and command pair without an
 * adapter does not reach the queue.
 */
#include "downloads/queue/commands.hpp"

#include "downloads/queue/adapters/adapters.hpp"
#include "downloads/queue/download_queue.hpp"

namespace vorn::download_queue {

namespace {

plugin_api::JsonValue items_value(const std::vector<QueueItem>& items) {
  plugin_api::JsonValue out = plugin_api::JsonValue::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace

QueueReply enqueue_download(QueuePtr queue, std::string plugin_id, std::string command, plugin_api::JsonValue args) {
  VORN_TRY(QueueItem item, build_queue_submission(plugin_id, command, std::move(args)));
  // The stored item can differ from the one just built, id included, so the reply is made from
  // what the queue returned.
  VORN_TRY(QueueItem stored, queue->enqueue(std::move(item)));
  return to_json(stored);
}

QueueReply list_queue_items(QueuePtr queue) { return items_value(queue->list()); }

QueueReply list_queue_items_by_plugin(QueuePtr queue, std::string plugin_id) {
  return items_value(queue->list_by_plugin(plugin_id));
}

QueueReply retry_queued_download(QueuePtr queue, std::string id) {
  VORN_TRY(QueueItem item, queue->retry(id));
  return to_json(item);
}

QueueReply cancel_queued_download(QueuePtr queue, std::string id) {
  VORN_TRY_VOID(queue->cancel(id));
  return plugin_api::JsonValue(nullptr);
}

}  // namespace vorn::download_queue
