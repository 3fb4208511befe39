#pragma once
// The surface activation broker (module `plugins::update::surface`): hands
// the interface's surface-activation report to the update transaction that
// waits for it, by transaction id. One broker is registered empty by the
// plugin-system start and lives until the process ends.
//
// Thread: register and the drop-time cancel run on the transaction's task,
// deliver on the thread of report_surface_activation. One plain mutex
// guards the table; each operation does one insert or removal under it, and
// deliver sends only after releasing it. A report that arrives before the
// transaction waits stays in its one-shot channel until read.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <vorn/base/result.hpp>
#include <vorn/runtime/channel.hpp>

#include "plugin_store/manifest.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins::update {

class SurfaceActivationBroker {
 public:
  /// A fresh channel for `tx_id`; an older one stored under the same id is
  /// closed.
  [[nodiscard]] rt::OneshotReceiver<SurfaceActivationReport> register_wait(const std::string& tx_id);
  /// Drops the entry of `tx_id`, if any.
  void cancel(const std::string& tx_id);
  /// Hands the report to its transaction: "No pending surface activation
  /// for tx <id>" when none waits. A transaction that stopped waiting after
  /// its entry was taken loses the report; that still succeeds.
  [[nodiscard]] Result<void, std::string> deliver(SurfaceActivationReport report);
  /// Transactions waiting for a report.
  [[nodiscard]] std::size_t pending_count() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, rt::OneshotSender<SurfaceActivationReport>> pending_;
};

/// A transaction's claim on its report. Without a broker in application
/// state it holds no receiver. Dropping it withdraws the id from the broker.
class SurfaceWait {
 public:
  SurfaceWait(std::optional<rt::OneshotReceiver<SurfaceActivationReport>> receiver, std::string tx_id,
              std::shared_ptr<shell::AppHandle> app);
  SurfaceWait(SurfaceWait&&) noexcept = default;
  SurfaceWait& operator=(SurfaceWait&&) = delete;
  SurfaceWait(const SurfaceWait&) = delete;
  SurfaceWait& operator=(const SurfaceWait&) = delete;
  ~SurfaceWait();
  [[nodiscard]] std::optional<rt::OneshotReceiver<SurfaceActivationReport>>& receiver() { return receiver_; }

 private:
  std::optional<rt::OneshotReceiver<SurfaceActivationReport>> receiver_;
  std::string tx_id_;
  std::shared_ptr<shell::AppHandle> app_;
};

/// Registers `tx_id` with the application's broker, when there is one.
[[nodiscard]] SurfaceWait begin_surface_wait(std::shared_ptr<shell::AppHandle> app, std::string tx_id);

}  // namespace vorn::plugins::update
