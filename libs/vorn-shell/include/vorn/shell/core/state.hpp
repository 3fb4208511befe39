#pragma once
// Managed state: one shared value per C++ type, registered once, never replaced.
//
//   app.manage(std::make_shared<DownloadQueue>(...));   // true the first time
//   auto q = app.try_state<DownloadQueue>();             // null when absent
//   auto& q = app.state<DownloadQueue>();                // panics when absent
//
// Thread-safe: any thread may register or look up.
//
// The values go at teardown, in a defined order: clear() drops them newest
// first (a value registered later may use one registered before it), each
// outside the lock, so a destructor may still look up what is left.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace vorn::shell {

/// Readable name of a type for the "state() called before manage()" panic.
[[nodiscard]] std::string type_display_name(const std::type_info& type);

class StateMap {
 public:
  /// Registers `value` under T. A second registration of T keeps the first
  /// value and returns false. A null value is refused (returns false).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }

  /// The value registered under T, or null.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_erased(typeid(T)));
  }

  /// The value registered under T; panics with
  /// "state() called before manage() for " + type name when absent.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(require_erased(typeid(T)));
  }

  /// Drops every value, the newest registration first; later lookups find
  /// nothing. A value still shared elsewhere lives on with its other owners.
  void clear();

  bool manage_erased(const std::type_info& type, std::shared_ptr<void> value);
  [[nodiscard]] std::shared_ptr<void> find_erased(const std::type_info& type) const;
  [[nodiscard]] std::shared_ptr<void> require_erased(const std::type_info& type) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
  std::vector<std::type_index> order_;  // registration order
};

}  // namespace vorn::shell
