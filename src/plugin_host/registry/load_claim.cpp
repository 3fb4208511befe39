/*
 * Lets one load at a time hold a plugin id: an id in the table's set is claimed, and the claim
 * that inserted it erases it on release.
 */
#include "plugin_host/registry/load_claim.hpp"

#include <utility>

namespace vorn::plugins::registry {

LoadClaim& LoadClaim::operator=(LoadClaim&& o) noexcept {
  if (this != &o) {
    // Overwriting the table pointer without this would leave the old id claimed.
    release();
    table_ = std::move(o.table_);
    id_ = std::move(o.id_);
  }
  return *this;
}

void LoadClaim::release() noexcept {
  if (auto table = std::exchange(table_, nullptr)) table->release(id_);
}

LoadClaim LoadClaimTable::try_claim(std::string_view plugin_id) {
  std::lock_guard lock(mutex_);
  if (!ids_.emplace(plugin_id).second) return {};
  return LoadClaim(shared_from_this(), std::string(plugin_id));
}

bool LoadClaimTable::is_claimed(std::string_view plugin_id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(plugin_id);
}

void LoadClaimTable::release(const std::string& plugin_id) noexcept {
  std::lock_guard lock(mutex_);
  ids_.erase(plugin_id);
}

}  // namespace vorn::plugins::registry
