/*
 * Counts panics and time-outs per plugin id in two independent counters, each a map behind its own
 * mutex, so a strike of one kind never adds to the other.
 */
#include "plugin_host/registry/session_strikes.hpp"

#include <limits>

namespace vorn::plugins::registry {

Strike SessionStrikes::Counter::add(std::string_view id) {
  std::lock_guard lock(mutex);
  auto it = counts.find(id);
  // Only an id's first strike builds a std::string key; later ones are found by the view itself.
  if (it == counts.end()) it = counts.emplace(std::string(id), 0).first;
  it->second = next_count(it->second);
  // With a threshold of 3, the third strike returns {3, true} and later ones stay true, so callers
  // can see the threshold reported more than once.
  return Strike{it->second, it->second >= kQuarantineThreshold};
}

std::uint32_t SessionStrikes::Counter::get(std::string_view id) const {
  std::lock_guard lock(mutex);
  auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

void SessionStrikes::Counter::erase(std::string_view id) {
  std::lock_guard lock(mutex);
  auto it = counts.find(id);
  if (it != counts.end()) counts.erase(it);
}

Strike SessionStrikes::record_panic(std::string_view plugin_id) { return panics_.add(plugin_id); }
Strike SessionStrikes::record_timeout(std::string_view plugin_id) { return timeouts_.add(plugin_id); }

// The two locks are taken in turn, so a concurrent reader can briefly see zero panics beside the
// old time-outs.
void SessionStrikes::clear(std::string_view plugin_id) {
  panics_.erase(plugin_id);
  timeouts_.erase(plugin_id);
}

std::uint32_t SessionStrikes::panic_count(std::string_view plugin_id) const { return panics_.get(plugin_id); }
std::uint32_t SessionStrikes::timeout_count(std::string_view plugin_id) const { return timeouts_.get(plugin_id); }

}  // namespace vorn::plugins::registry
