/*
 * Keeps one shared value per type, with the type erased, behind one mutex; a lookup hands out
 * shared ownership, so the value stays alive while its caller uses it.
 */
#include "vorn/shell/state.hpp"

#include <cxxabi.h>

#include <cstdlib>

#include "vorn/base/panic.hpp"

namespace vorn::shell {

std::string type_display_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
  // The demangled name comes from malloc; free also accepts the null of a failed call.
  std::free(demangled);
  return name;
}

bool StateMap::manage_erased(const std::type_info& type, std::shared_ptr<void> value) {
  if (!value) return false;
  std::lock_guard lock(mutex_);
  // try_emplace keeps the first value: a second one for the same type changes nothing and gives
  // false.
  return values_.try_emplace(std::type_index(type), std::move(value)).second;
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
