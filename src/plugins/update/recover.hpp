#pragma once
// Start-up recovery of update transactions that a crash interrupted
// (module `plugins::update::recover`). Entry point only for now: the update
// transaction does not exist yet, so there is nothing to recover and the
// call changes nothing.

namespace vorn::plugins {
class PluginStore;
}

namespace vorn::plugins::update {

/// Finishes or reverts every update record left without an outcome and
/// records the outcome in the store. Reports nothing back.
void recover_unterminated_updates(PluginStore& store);

}  // namespace vorn::plugins::update
