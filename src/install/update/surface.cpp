/*
 * Matches one waiting transaction with one report through a one-shot channel, whose sending half
 * sits in a map under the transaction id. Registering puts the sender in; delivering or cancelling
 * takes it out, so a sender is used at most once. The wait object cancels in its destructor, which
 * finds nothing to do when the report was already delivered.
 */
#include "install/update/surface.hpp"

#include <fmt/format.h>
#include <vorn/shell/core/app_handle.hpp>

namespace vorn::plugins::update {

rt::OneshotReceiver<SurfaceActivationReport> SurfaceActivationBroker::register_wait(const std::string& tx_id) {
  auto [sender, receiver] = rt::oneshot<SurfaceActivationReport>();
  rt::OneshotSender<SurfaceActivationReport> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = pending_[tx_id];
    // The older sender leaves the map here but is destroyed at the end of the function, after the
    // mutex is released.
    replaced = std::exchange(slot, std::move(sender));
  }
  return std::move(receiver);
}

void SurfaceActivationBroker::cancel(const std::string& tx_id) {
  // Declared before the lock and so destroyed after it: the channel closes with the mutex free.
  rt::OneshotSender<SurfaceActivationReport> gone;
  std::lock_guard lock(mutex_);
  if (auto it = pending_.find(tx_id); it != pending_.end()) {
    gone = std::move(it->second);
    pending_.erase(it);
  }
}

Result<void, std::string> SurfaceActivationBroker::deliver(SurfaceActivationReport report) {
  rt::OneshotSender<SurfaceActivationReport> sender;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(report.tx_id);
    if (it == pending_.end()) return fail(fmt::format("No pending surface activation for tx {}", report.tx_id));
    // Taken out under the lock, so a second report for the same id gets the error above.
    sender = std::move(it->second);
    pending_.erase(it);
  }
  (void)sender.send(std::move(report));
  return {};
}

std::size_t SurfaceActivationBroker::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

SurfaceWait::SurfaceWait(std::optional<rt::OneshotReceiver<SurfaceActivationReport>> receiver, std::string tx_id,
                         std::shared_ptr<shell::AppHandle> app)
    : receiver_(std::move(receiver)), tx_id_(std::move(tx_id)), app_(std::move(app)) {}

SurfaceWait::~SurfaceWait() {
  if (!app_) return;  // moved from
  if (auto broker = app_->try_state<SurfaceActivationBroker>()) broker->cancel(tx_id_);
}

SurfaceWait begin_surface_wait(std::shared_ptr<shell::AppHandle> app, std::string tx_id) {
  std::optional<rt::OneshotReceiver<SurfaceActivationReport>> receiver;
  if (auto broker = app->try_state<SurfaceActivationBroker>()) receiver = broker->register_wait(tx_id);
  return SurfaceWait(std::move(receiver), std::move(tx_id), std::move(app));
}

}  // namespace vorn::plugins::update
