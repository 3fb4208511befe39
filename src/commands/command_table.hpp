#pragma once
// The application's own commands: every IPC name not addressed to a shell
// plugin comes here.

#include <span>

#include "commands/dispatcher.hpp"

namespace vorn::commands {

/// The rows, one per command.
[[nodiscard]] std::span<const Command> command_table();

/// Dispatches one call. True when the name is one of the table's commands
/// (the call is then answered by the row or the task it starts); false
/// leaves the call untouched, and the shell answers "Command X not found".
bool invoke_handler(shell::AppHandle& app, shell::Invoke& invoke);

}  // namespace vorn::commands
