/*
 * Finds the table row whose name matches a call and runs it, and holds the non-template half of
 * the row machinery. A row takes its parameters through lookup, then passes the body's outcome to
 * an answer overload, which resolves or rejects the call's responder. Asynchronous rows do that
 * last step in a task started on the global runtime.
 */
#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include "vorn/log/log.hpp"

namespace vorn::commands {

namespace {
vorn::log::Logger kLog("Vorn::commands");
}

std::string state_not_managed_text(std::string_view command, std::string_view key) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
      command);
}

namespace detail {

Result<const nlohmann::json*> lookup(const Call& call, std::string_view key, bool required) {
  return shell::lookup_arg(call.invoke, call.name, key, required);
}

// The error is already JSON here, so a structured rejection keeps its object form; the other
// overloads carry plain message text.
void answer(const shell::Responder& responder, Outcome outcome) {
  if (outcome) {
    responder.resolve(std::move(*outcome));
  } else {
    responder.reject(std::move(outcome.error()));
  }
}

void answer(const shell::Responder& responder, Result<nlohmann::json, std::string> outcome) {
  if (outcome) {
    responder.resolve(std::move(*outcome));
  } else {
    responder.reject_text(outcome.error());
  }
}

void answer(const shell::Responder& responder, Result<nlohmann::ordered_json, std::string> outcome) {
  if (outcome) {
    responder.resolve(std::move(*outcome));
  } else {
    responder.reject_text(outcome.error());
  }
}

void answer(const shell::Responder& responder, Result<shell::JsonText, std::string> outcome) {
  if (outcome) {
    responder.resolve_text(std::move(*outcome));
  } else {
    responder.reject_text(outcome.error());
  }
}

void spawn_command_task(std::string_view name, rt::Awaitable<void> task) {
  rt::global_runtime()->spawn(std::string(name), std::move(task));
}

}  // namespace detail

// True means a row took the call, not that it succeeded: refusals travel through the responder.
// With duplicate names the first row wins.
bool dispatch(std::span<const Command> table, shell::AppHandle& app, shell::Invoke& invoke) {
  for (const auto& row : table) {
    if (row.name == invoke.command) {
      kLog.debug("dispatching {}", row.name);
      row.run(app, invoke);
      return true;
    }
  }
  return false;
}

}  // namespace vorn::commands
