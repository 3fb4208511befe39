#pragma once
// The surface activation broker (module `plugins::update::surface`): hands
// the interface's surface-activation report to the update transaction that
// waits for it, by transaction id. Registered empty by the plugin-system
// start; the update transaction and report_surface_activation come later
// and add the operations that fill and drain the table.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include <vorn/runtime/channel.hpp>

#include "plugins/manifest.hpp"

namespace vorn::plugins::update {

class SurfaceActivationBroker {
 public:
  /// Transactions waiting for a report.
  [[nodiscard]] std::size_t pending_count() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, rt::OneshotSender<SurfaceActivationReport>> pending_;
};

}  // namespace vorn::plugins::update
