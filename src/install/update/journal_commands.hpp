#pragma once
// The interface's commands of the update transaction (log target
// "Vorn::plugins::update::surface"): its surface-activation report and the
// update journal. Both synchronous.

#include <memory>
#include <string>

#include <vorn/base/result.hpp>
#include <vorn/plugin_api/json.hpp>

#include "plugin_store/manifest.hpp"
#include "plugin_store/plugin_store.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins::update {

using JournalReply = Result<plugin_api::JsonValue, std::string>;

/// Hands the report to the transaction waiting for its txId (null), or
/// "No pending surface activation for tx <id>". Without a broker the report
/// is dropped and the answer is null.
[[nodiscard]] JournalReply report_surface_activation(shell::AppHandle& app, SurfaceActivationReport report);

/// Every record of the update journal, oldest first.
[[nodiscard]] JournalReply list_plugin_update_journal(std::shared_ptr<PluginStoreMutex> store);

}  // namespace vorn::plugins::update
