#pragma once
// The table of objects the shell's plugins hand to the page by number (a
// loaded store, a menu, a tray icon, a running fetch). The page names them
// by that id in later calls and gives them back with
// "plugin:resources|close".
//
//   auto id = resources_of(app)->add(store);
//   auto store = resources_of(app)->get<StoreHandle>(id);  // null: unknown id or another kind
//
// Threads: any thread; one internal lock, never held while an object's close
// hook runs. Ids start at 1 and are never reused within a run.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace vorn::shell {

class AppHandle;

class Resources {
 public:
  using Id = std::uint64_t;

  /// Keeps `object`; `on_close` (may be empty) runs once when it is closed.
  template <class T>
  Id add(std::shared_ptr<T> object, std::function<void()> on_close = {}) {
    return add_erased(typeid(T), std::static_pointer_cast<void>(std::move(object)), std::move(on_close));
  }
  /// The object under `id` when it was added as a T; null otherwise.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get(Id id) const {
    return std::static_pointer_cast<T>(find_erased(typeid(T), id));
  }
  /// Drops the object and runs its close hook; false for an unknown id.
  bool close(Id id);

  Id add_erased(const std::type_info& type, std::shared_ptr<void> object, std::function<void()> on_close);
  [[nodiscard]] std::shared_ptr<void> find_erased(const std::type_info& type, Id id) const;

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> object;
    std::function<void()> on_close;
  };
  mutable std::mutex mutex_;
  std::unordered_map<Id, Entry> entries_;
  Id next_ = 1;
};

/// The application's resource table (made on first use, kept as managed state).
[[nodiscard]] std::shared_ptr<Resources> resources_of(AppHandle& app);

/// "resource id {} is invalid".
[[nodiscard]] std::string invalid_resource_text(std::uint64_t id);

}  // namespace vorn::shell
