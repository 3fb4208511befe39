#pragma once
// Per-session strike counters: command panics and command time-outs of each
// plugin since the process started. Shared state, created at setup and also
// held by the PluginRegistry. Each map has its own short lock; nothing else
// is locked while one is held. Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vorn::plugins::registry {

/// A strike's outcome: the new count and whether it reached the threshold.
struct Strike {
  std::uint32_t count = 0;
  bool threshold_reached = false;
  bool operator==(const Strike&) const = default;
};

class SessionStrikes {
 public:
  /// Strikes of one kind that quarantine a plugin.
  static constexpr std::uint32_t kQuarantineThreshold = 3;

  SessionStrikes() = default;
  SessionStrikes(const SessionStrikes&) = delete;
  SessionStrikes& operator=(const SessionStrikes&) = delete;

  [[nodiscard]] static std::shared_ptr<SessionStrikes> create() { return std::make_shared<SessionStrikes>(); }

  /// count + 1, staying at 4294967295 instead of wrapping.
  [[nodiscard]] static constexpr std::uint32_t next_count(std::uint32_t count) noexcept {
    return count == UINT32_MAX ? count : count + 1;
  }

  /// Adds one panic (saturating at 4294967295).
  Strike record_panic(std::string_view plugin_id);
  /// Adds one time-out (saturating at 4294967295).
  Strike record_timeout(std::string_view plugin_id);
  /// Forgets the id in both maps (panics first, then time-outs).
  void clear(std::string_view plugin_id);

  [[nodiscard]] std::uint32_t panic_count(std::string_view plugin_id) const;
  [[nodiscard]] std::uint32_t timeout_count(std::string_view plugin_id) const;

 private:
  struct Counter {
    mutable std::mutex mutex;
    std::map<std::string, std::uint32_t, std::less<>> counts;
    Strike add(std::string_view id);
    std::uint32_t get(std::string_view id) const;
    void erase(std::string_view id);
  };
  Counter panics_;
  Counter timeouts_;
};

}  // namespace vorn::plugins::registry
