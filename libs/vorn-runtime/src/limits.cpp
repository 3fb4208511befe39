/*
 * Looks up a limit by name, letting scoped overrides replace its shipped value while they live.
 * The overrides share one process-wide list under a mutex, and an atomic count lets get() skip
 * that lock when there are none.
 */
#include "vorn/runtime/limits.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::rt {

namespace {

struct Override {
  unsigned long long id;
  std::string name;
  std::chrono::milliseconds value;
};

std::atomic<int> g_active{0};
std::mutex& overrides_mutex() {
  static std::mutex m;
  return m;
}
std::vector<Override>& overrides() {
  static std::vector<Override> v;
  return v;
}
unsigned long long g_next_id = 1;  // guarded by overrides_mutex

}  // namespace

std::chrono::milliseconds Limit::get() const noexcept {
  if (g_active.load(std::memory_order_relaxed) == 0) return shipped_;
  std::lock_guard lock(overrides_mutex());
  const auto& v = overrides();
  // Newest first: after overrides of 5 s and then 1 s for one name, this gives 1 s, and 5 s again
  // once the second is destroyed.
  for (auto it = v.rbegin(); it != v.rend(); ++it)
    if (it->name == name_) return it->value;
  return shipped_;
}

ScopedLimitOverride::ScopedLimitOverride(const Limit& limit, std::chrono::milliseconds value) : name_(limit.name()) {
  std::lock_guard lock(overrides_mutex());
  id_ = g_next_id++;
  overrides().push_back(Override{id_, std::string(name_), value});
  g_active.fetch_add(1, std::memory_order_relaxed);
}

ScopedLimitOverride::~ScopedLimitOverride() {
  std::lock_guard lock(overrides_mutex());
  auto& v = overrides();
  // Found by id, since overrides can end in any order and several may share a name.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->id == id_) {
      v.erase(it);
      break;
    }
  }
  g_active.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace vorn::rt
