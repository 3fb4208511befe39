/*
 * Ties one bus owner to this object's lifetime: construction opens it, subscriptions go in under
 * it, and removal or destruction closes it.
 */
#include "events/plugin_subscriptions.hpp"

#include <utility>

#include "events/bus.hpp"

namespace vorn::events {

PluginSubscriptions::PluginSubscriptions(std::shared_ptr<EventBus> bus, std::string plugin_id)
    : bus_(std::move(bus)), plugin_id_(std::move(plugin_id)), owner_(bus_->open_owner(plugin_id_)) {}

PluginSubscriptions::~PluginSubscriptions() { remove_all(); }

bool PluginSubscriptions::subscribe(std::string_view event, plugin_api::EventHandler handler) {
  return bus_->subscribe_owned(owner_, event, std::move(handler));
}

void PluginSubscriptions::remove_all() noexcept {
  std::lock_guard lock(mutex_);
  if (removed_) return;
  // Runs with mutex_ held, so a second caller returns only after the handlers are gone.
  bus_->close_owner(owner_);
  removed_ = true;
}

}  // namespace vorn::events
