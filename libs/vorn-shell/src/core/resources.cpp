/*
 * Holds shared objects of different types under numeric ids, each with its type and an optional
 * hook to run on closing. One table per application is made on first use.
 */
#include "vorn/shell/core/resources.hpp"

#include <string>

#include "vorn/shell/core/app_handle.hpp"

namespace vorn::shell {

Resources::Id Resources::add_erased(const std::type_info& type, std::shared_ptr<void> object,
                                    std::function<void()> on_close) {
  std::lock_guard lock(mutex_);
  Id id = next_++;
  entries_.emplace(id, Entry{std::type_index(type), std::move(object), std::move(on_close)});
  return id;
}

// A wrong type gives null just as an unknown id does, so the caller never casts to the wrong type.
std::shared_ptr<void> Resources::find_erased(const std::type_info& type, Id id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.type != std::type_index(type)) return nullptr;
  return it->second.object;
}

// Hook and object are moved out under the lock but run and released after it, so either may use
// this table again. A second close finds no entry, so the hook runs at most once.
bool Resources::close(Id id) {
  std::function<void()> hook;
  std::shared_ptr<void> object;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    hook = std::move(it->second.on_close);
    object = std::move(it->second.object);
    entries_.erase(it);
  }
  if (hook) hook();
  return true;
}

std::shared_ptr<Resources> resources_of(AppHandle& app) {
  if (auto r = app.try_state<Resources>()) return r;
  // Two first users at once: one registration wins and both get it.
  app.manage(std::make_shared<Resources>());
  return app.state<Resources>();
}

std::string invalid_resource_text(std::uint64_t id) { return "resource id " + std::to_string(id) + " is invalid"; }

}  // namespace vorn::shell
