/*
 * Answers two interface calls as JSON: one passes an activation report to the broker held in the
 * app's state, the other returns the stored update records.
 */
#include "install/update/journal_commands.hpp"

#include <vorn/json/codec.hpp>
#include <vorn/shell/core/app_handle.hpp>

#include "plugin_host/lifecycle/store_sync.hpp"
#include "install/update/surface.hpp"

namespace vorn::plugins::update {

JournalReply report_surface_activation(shell::AppHandle& app, SurfaceActivationReport report) {
  auto broker = app.try_state<SurfaceActivationBroker>();
  if (!broker) return plugin_api::JsonValue();
  VORN_TRY_VOID(broker->deliver(std::move(report)));
  return plugin_api::JsonValue();
}

JournalReply list_plugin_update_journal(std::shared_ptr<PluginStoreMutex> store) {
  std::vector<UpdateRecord> records;
  {
    auto guard = store->lock();
    if (!guard) return fail(lifecycle::store_lock_failed_text());
    // Copied under the lock, so that the conversion to JSON runs after the store is released.
    records = (*guard)->data.update_journal;
  }
  auto value = json::to_value(records);
  if (!value) return fail(value.error().text());
  return std::move(*value);
}

}  // namespace vorn::plugins::update
