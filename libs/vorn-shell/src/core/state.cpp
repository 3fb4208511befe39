/*
 * Keeps one shared value per C++ type and releases them newest first. The map finds a value by its
 * type while order_ remembers when it came, and both change together under mutex_. Lookups hand
 * out a shared_ptr, so a value fetched before clear() lives on until its last user lets go.
 */
#include "vorn/shell/core/state.hpp"

#include <cxxabi.h>

#include <cstdlib>

#include "vorn/base/panic.hpp"

namespace vorn::shell {

std::string type_display_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
  std::free(demangled);
  return name;
}

// The first value of a type wins: a second is refused with false and leaves order_ as it was.
bool StateMap::manage_erased(const std::type_info& type, std::shared_ptr<void> value) {
  if (!value) return false;
  std::lock_guard lock(mutex_);
  const bool added = values_.try_emplace(std::type_index(type), std::move(value)).second;
  if (added) order_.emplace_back(type);
  return added;
}

void StateMap::clear() {
  // Locks anew for each value, so one managed by a destructor meanwhile is cleared too.
  for (;;) {
    std::shared_ptr<void> newest;
    {
      std::lock_guard lock(mutex_);
      if (order_.empty()) return;
      auto it = values_.find(order_.back());
      order_.pop_back();
      if (it == values_.end()) continue;
      newest = std::move(it->second);
      values_.erase(it);
    }
    newest.reset();  // outside the lock: its destructor may look up the rest
  }
}

std::shared_ptr<void> StateMap::find_erased(const std::type_info& type) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(std::type_index(type));
  return it == values_.end() ? nullptr : it->second;
}

std::shared_ptr<void> StateMap::require_erased(const std::type_info& type) const {
  auto value = find_erased(type);
  if (!value) vorn::panic("state() called before manage() for " + type_display_name(type));
  return value;
}

}  // namespace vorn::shell
