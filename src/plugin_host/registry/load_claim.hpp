#pragma once
// The ids whose libraries are being opened right now. A load claims its
// plugin's id as soon as the metadata names it, before the instance is
// created, and keeps the claim until the plugin is registered or the load
// has failed and its instance is gone; a second load of the id meanwhile
// (a second copy of the plugin's folder, two enables at once) is refused
// before it runs any of the plugin's code beyond its metadata.
//
// Threads: any; the table has a mutex of its own, so a claim can be taken
// by the registry's holder and dropped on any thread (the load thread, after
// a failure) without the registry lock.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace vorn::plugins::registry {

class LoadClaimTable;

/// One id claimed by a load; released when destroyed. Move-only.
class LoadClaim {
 public:
  LoadClaim() = default;
  LoadClaim(LoadClaim&& o) noexcept = default;
  LoadClaim& operator=(LoadClaim&& o) noexcept;
  LoadClaim(const LoadClaim&) = delete;
  LoadClaim& operator=(const LoadClaim&) = delete;
  ~LoadClaim() { release(); }

  [[nodiscard]] bool held() const noexcept { return table_ != nullptr; }
  /// Idempotent.
  void release() noexcept;

 private:
  friend class LoadClaimTable;
  LoadClaim(std::shared_ptr<LoadClaimTable> table, std::string id) : table_(std::move(table)), id_(std::move(id)) {}
  std::shared_ptr<LoadClaimTable> table_;
  std::string id_;
};

class LoadClaimTable : public std::enable_shared_from_this<LoadClaimTable> {
 public:
  /// A claim on `plugin_id`, or an empty one when another load holds it.
  [[nodiscard]] LoadClaim try_claim(std::string_view plugin_id);
  [[nodiscard]] bool is_claimed(std::string_view plugin_id) const;

 private:
  friend class LoadClaim;
  void release(const std::string& plugin_id) noexcept;
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

}  // namespace vorn::plugins::registry
