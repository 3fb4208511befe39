/*
 * Ends a plugin in a fixed order and guards access to it while it lives. Both ways of ending an
 * instance go through destroy_instance, so a repeated call finds nothing left to destroy, and
 * close_library comes after it because the instance's code lives in the library. LockedInstance
 * hands out guards that hold its mutex, and refuses new ones once a holder has left by an
 * exception.
 */
#include "plugin_host/registry/plugin_instance.hpp"

#include <dlfcn.h>

#include <exception>

#include "events/plugin_subscriptions.hpp"
#include "plugin_host/context.hpp"

namespace vorn::plugins::registry {

PluginInstance::PluginInstance(void* library, plugin_api::Plugin* instance, DestroyFn destroy,
                               plugin_api::InstanceCell* cell, std::shared_ptr<events::PluginSubscriptions> events,
                               std::shared_ptr<CapabilityScope> capabilities)
    : library_(library),
      instance_(instance),
      destroy_(destroy),
      cell_(cell),
      events_(std::move(events)),
      capabilities_(std::move(capabilities)) {}

// With no destroy function and no cell, destroy_instance takes its plain delete branch, which
// matches the unique_ptr released here.
PluginInstance::PluginInstance(std::unique_ptr<plugin_api::Plugin> instance,
                               std::shared_ptr<events::PluginSubscriptions> events,
                               std::shared_ptr<CapabilityScope> capabilities)
    : instance_(instance.release()), events_(std::move(events)), capabilities_(std::move(capabilities)) {}

PluginInstance::~PluginInstance() {
  destroy_instance();
  close_library();
}

void PluginInstance::remove_event_handlers() noexcept {
  if (events_) events_->remove_all();
  if (capabilities_) capabilities_->close();
}

void PluginInstance::destroy_instance() noexcept {
  // Handlers reach the instance and the library's code: they go first.
  remove_event_handlers();
  if (instance_ == nullptr) {
    // Instance gone (or never there): a cell left over is still ours to free.
    delete cell_;
    cell_ = nullptr;
    return;
  }
  plugin_api::Plugin* instance = instance_;
  instance_ = nullptr;
  DestroyFn destroy = destroy_;
  destroy_ = nullptr;  // at most once, even if destroy re-enters
  if (destroy != nullptr && cell_ != nullptr) {
    // The library's destroy is passed just the cell, so the instance must be in it; the host does
    // not free the cell afterwards.
    cell_->instance = instance;
    auto* cell = cell_;
    cell_ = nullptr;
    destroy(reinterpret_cast<VornPluginInstanceCell*>(cell));
    return;
  }
  delete instance;
  delete cell_;
  cell_ = nullptr;
}

void PluginInstance::drop_instance() noexcept {
  // Clearing the function steers destroy_instance to its delete branch.
  destroy_ = nullptr;
  destroy_instance();
}

void PluginInstance::close_library() noexcept {
  if (library_ == nullptr) return;
  void* lib = library_;
  library_ = nullptr;
  dlclose(lib);
}

// The count at entry is the baseline: a guard taken during an unwind starts at 1, ends at 1 and
// poisons nothing.
LockedInstance::Guard::Guard(LockedInstance* owner, std::unique_lock<std::mutex> lock)
    : owner_(owner), lock_(std::move(lock)), exceptions_at_start_(std::uncaught_exceptions()) {}

LockedInstance::Guard::~Guard() {
  // Leaving the lock while an exception unwinds through the holder poisons it.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_start_) owner_->poisoned_ = true;
}

Result<LockedInstance::Guard, std::string> LockedInstance::lock(std::string_view plugin_id) {
  std::unique_lock lock(mutex_);
  // Read with the mutex held; a leaving guard sets the flag before its lock is released.
  if (poisoned_) return fail(poisoned_text(plugin_id));
  return Guard(this, std::move(lock));
}

std::string LockedInstance::poisoned_text(std::string_view plugin_id) {
  return "plugin '" + std::string(plugin_id) + "' mutex poisoned: poisoned lock: another task failed inside";
}

}  // namespace vorn::plugins::registry
