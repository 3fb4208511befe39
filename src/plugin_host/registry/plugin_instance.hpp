#pragma once
// One plugin instance as the host holds it: the open library, the instance,
// the library's destroy function and the instance cell, the event handlers
// this instance subscribed, and the per-plugin lock around them.
//
// Order that keeps unmapped code from running and destroyed objects from
// being called: the instance's event handlers are removed, then whatever the
// library made (the instance, command handlers) is destroyed, then the
// library is closed. Destroying the instance (destroy_instance,
// drop_instance, the destructor) always removes the handlers first, so every
// path that ends an instance takes its handlers with it, and only its own.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <vorn/base/result.hpp>
#include <vorn/plugin_api/plugin_api.hpp>

namespace vorn::events {
class PluginSubscriptions;
}
namespace vorn::plugins {
class CapabilityScope;
}

namespace vorn::plugins::registry {

using DestroyFn = void (*)(VornPluginInstanceCell*);

class PluginInstance {
 public:
  /// A plugin from a library. Takes ownership of the instance, the cell and
  /// the library handle (any may be null except the instance), and of the
  /// event subscriptions and capabilities of the context it is initialised
  /// with (either may be null).
  PluginInstance(void* library, plugin_api::Plugin* instance, DestroyFn destroy, plugin_api::InstanceCell* cell,
                 std::shared_ptr<events::PluginSubscriptions> events,
                 std::shared_ptr<CapabilityScope> capabilities = nullptr);
  /// A plugin linked into the host: no library, no cell.
  explicit PluginInstance(std::unique_ptr<plugin_api::Plugin> instance,
                          std::shared_ptr<events::PluginSubscriptions> events = nullptr,
                          std::shared_ptr<CapabilityScope> capabilities = nullptr);
  ~PluginInstance();
  PluginInstance(const PluginInstance&) = delete;
  PluginInstance& operator=(const PluginInstance&) = delete;

  [[nodiscard]] plugin_api::Plugin* plugin() const noexcept { return instance_; }
  [[nodiscard]] bool has_library() const noexcept { return library_ != nullptr; }
  /// True once the exit-time pass has called shutdown(): the pass of the
  /// exit request and the teardown after it call it at most once between them.
  [[nodiscard]] bool was_shut_down() const noexcept { return shut_down_; }
  void mark_shut_down() noexcept { shut_down_ = true; }

  /// Removes the event handlers and the capabilities this instance
  /// registered and refuses new ones. Needs no lock; waits for a running
  /// handler loop of the bus, so callers that can, call it before taking the
  /// plugin's mutex, and before shutdown(): a thread of the plugin that
  /// registers while it stops is refused.
  void remove_event_handlers() noexcept;
  /// Removes the event handlers, then destroys the instance once: through
  /// `destroy` with the cell (the
  /// instance written back into it first; the stored function is cleared
  /// before the call), else through its virtual destructor and the cell
  /// freed by the host. No-op when already destroyed.
  void destroy_instance() noexcept;
  /// Destroys the instance through its own destructor without calling the
  /// library's destroy, and frees the cell (a load that is refused after
  /// create).
  void drop_instance() noexcept;
  /// Closes the library (after the instance is gone). No-op without one.
  void close_library() noexcept;

 private:
  void* library_ = nullptr;
  plugin_api::Plugin* instance_ = nullptr;
  DestroyFn destroy_ = nullptr;
  plugin_api::InstanceCell* cell_ = nullptr;
  std::shared_ptr<events::PluginSubscriptions> events_;
  std::shared_ptr<CapabilityScope> capabilities_;
  bool shut_down_ = false;  // under the LockedInstance's mutex
};

/// The instance behind the per-plugin mutex. A holder that leaves by an
/// exception poisons it; later lockers get
/// "plugin '<id>' mutex poisoned: poisoned lock: another task failed inside".
class LockedInstance {
 public:
  explicit LockedInstance(std::unique_ptr<PluginInstance> instance) : instance_(std::move(instance)) {}

  /// PluginInstance::remove_event_handlers, without the mutex.
  void remove_event_handlers() noexcept {
    if (instance_) instance_->remove_event_handlers();
  }

  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    ~Guard();
    PluginInstance& operator*() const noexcept { return *owner_->instance_; }
    PluginInstance* operator->() const noexcept { return owner_->instance_.get(); }

   private:
    friend class LockedInstance;
    Guard(LockedInstance* owner, std::unique_lock<std::mutex> lock);
    LockedInstance* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_start_;
  };

  [[nodiscard]] Result<Guard, std::string> lock(std::string_view plugin_id);
  /// The poison text for `plugin_id`.
  [[nodiscard]] static std::string poisoned_text(std::string_view plugin_id);

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::unique_ptr<PluginInstance> instance_;
};

}  // namespace vorn::plugins::registry
