#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include "vorn/log/log.hpp"

namespace vorn::commands {

namespace {
vorn::log::Logger kLog("Vorn::commands");
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string state_not_managed_text(std::string_view command, std::string_view key) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
      command);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

namespace detail {

Result<const nlohmann::json*> lookup(const Call& call, std::string_view key, bool required) {
  const nlohmann::json* args = call.invoke.json_args();
  if (args == nullptr) return fail(bytes_payload_text(call.name, key));
  if (args->is_object()) {
    auto it = args->find(key);
    if (it != args->end()) return &*it;
  }
  if (required) return fail(missing_key_text(call.name, key));
  return nullptr;
}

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

void spawn_command_task(std::string_view name, rt::Awaitable<void> task) {
  rt::global_runtime()->spawn(std::string(name), std::move(task));
}

}  // namespace detail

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
