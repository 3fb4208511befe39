/*
 * Polls the registry's lock a bounded number of times, yielding the thread after each miss, and
 * returns the held guard.
 */
#include "plugin_host/registry/brief_lock.hpp"

#include <thread>

namespace vorn::plugins::registry {

std::optional<SharedPluginRegistry::Guard> try_lock_briefly(SharedPluginRegistry& registry) {
  for (int attempt = 0; attempt < kBriefLockAttempts; ++attempt) {
    if (auto guard = registry.try_lock()) return guard;
    std::this_thread::yield();
  }
  return std::nullopt;
}

}  // namespace vorn::plugins::registry
