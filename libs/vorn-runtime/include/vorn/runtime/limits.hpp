#pragma once
// Named wait limits that tests may shorten without touching shipped values.
//
//   // in the module that waits:
//   co_await with_timeout(vorn::rt::kCommandTimeout.get(), run());
//   // a module-specific limit:
//   inline constexpr vorn::rt::Limit kPreloadWait{"preload_wait", std::chrono::seconds(3)};
//   // in a test:
//   vorn::rt::ScopedLimitOverride fast(vorn::rt::kCommandTimeout, std::chrono::milliseconds(50));
//
// A limit is identified by its name; an override applies process-wide (all
// threads) while the override object lives. Overrides nest: the newest wins.
// get() is cheap when no override is active (one relaxed atomic load).
// Thread-safety: get() from any thread; overrides are meant to be made by the
// test's main thread while nothing is waiting on the limit.

#include <chrono>
#include <string_view>

namespace vorn::rt {

class Limit {
 public:
  constexpr Limit(std::string_view name, std::chrono::milliseconds shipped) : name_(name), shipped_(shipped) {}
  [[nodiscard]] constexpr std::string_view name() const noexcept { return name_; }
  /// The value the product ships with.
  [[nodiscard]] constexpr std::chrono::milliseconds shipped() const noexcept { return shipped_; }
  /// The value in force: a test override, else the shipped value.
  [[nodiscard]] std::chrono::milliseconds get() const noexcept;

 private:
  std::string_view name_;
  std::chrono::milliseconds shipped_;
};

/// A plugin command run from the interface.
inline constexpr Limit kCommandTimeout{"command_timeout", std::chrono::milliseconds(30'000)};
/// Draining a plugin's in-flight calls before it is unloaded.
inline constexpr Limit kDrainTimeout{"drain_timeout", std::chrono::milliseconds(10'000)};
/// The exit-time plugin shutdown.
inline constexpr Limit kExitWait{"exit_wait", std::chrono::milliseconds(6'000)};
/// The download-queue worker's wake-up period.
inline constexpr Limit kWorkerTick{"worker_tick", std::chrono::milliseconds(2'000)};
/// Waiting for the panic report to be written before the process ends.
inline constexpr Limit kPanicWait{"panic_wait", std::chrono::milliseconds(500)};

/// How long Runtime::shutdown lets aborted tasks unwind.
inline constexpr Limit kRuntimeDrain{"runtime_drain", std::chrono::milliseconds(2'000)};

/// Replaces a limit's value while alive (tests).
class ScopedLimitOverride {
 public:
  ScopedLimitOverride(const Limit& limit, std::chrono::milliseconds value);
  ~ScopedLimitOverride();
  ScopedLimitOverride(const ScopedLimitOverride&) = delete;
  ScopedLimitOverride& operator=(const ScopedLimitOverride&) = delete;

 private:
  std::string_view name_;
  unsigned long long id_;
};

}  // namespace vorn::rt
