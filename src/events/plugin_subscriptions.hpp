#pragma once
// The event handlers of one load of a plugin (one instance of it): the
// plugin subscribes them through its context, and they are removed together
// when that instance is destroyed, before its library is closed
// (registry::PluginInstance does it, on every path: a failed load, a refused
// second copy of an id, an unload, the registry's end). Two loads of one id
// never share them, so refusing a second copy of a loaded id removes the
// copy's handlers only.
//
// Threads: any; the bus's lock guards the handlers, a mutex of its own the
// removal (taken before the bus's lock). Once remove_all() returns,
// no handler of this load is running or will be called again, and later
// subscriptions through it are refused.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <vorn/plugin_api/plugin_api.hpp>

namespace vorn::events {

class EventBus;

class PluginSubscriptions {
 public:
  PluginSubscriptions(std::shared_ptr<EventBus> bus, std::string plugin_id);
  /// Removes what is left (remove_all()).
  ~PluginSubscriptions();
  PluginSubscriptions(const PluginSubscriptions&) = delete;
  PluginSubscriptions& operator=(const PluginSubscriptions&) = delete;

  [[nodiscard]] const std::string& plugin_id() const noexcept { return plugin_id_; }
  /// Appends `handler` to the list of `event`, owned by this load and its
  /// plugin id; refused (false, with a warning) after remove_all().
  bool subscribe(std::string_view event, plugin_api::EventHandler handler);
  /// Removes every handler of this load and refuses later subscriptions.
  /// Waits for a running handler loop of another thread. Idempotent: later
  /// calls do not touch the bus (so they do not wait for it either).
  void remove_all() noexcept;

 private:
  std::shared_ptr<EventBus> bus_;
  std::string plugin_id_;
  std::uint64_t owner_;
  std::mutex mutex_;  // serialises remove_all
  bool removed_ = false;
};

}  // namespace vorn::events
