/*
 * Builds the errors of plugin commands and turns them into the text a command rejects with. The
 * code decides which extra members are written, and JSON is preferred over the plain display form,
 * which serves as the fallback.
 */
#include "plugin_host/registry/command_error.hpp"

#include <vorn/json/json.hpp>

namespace vorn::plugins {

PluginCommandError PluginCommandError::blocked(std::string message, PluginBlockKind reason, std::string plugin_id) {
  // The constructor sets only code and message; the extras that belong to this code are filled in
  // afterwards.
  PluginCommandError e(Code::Blocked, std::move(message));
  e.reason_ = reason;
  e.plugin_id_ = std::move(plugin_id);
  return e;
}

PluginCommandError PluginCommandError::timeout(std::string message, std::uint64_t timeout_ms) {
  PluginCommandError e(Code::Timeout, std::move(message));
  e.timeout_ms_ = timeout_ms;
  return e;
}

std::string_view PluginCommandError::code_text(Code code) noexcept {
  switch (code) {
    case Code::NotFound: return "not-found";
    case Code::Blocked: return "blocked";
    case Code::Panic: return "panic";
    case Code::Timeout: return "timeout";
    case Code::Quarantined: return "quarantined";
    case Code::InvalidId: return "invalid-id";
    case Code::Lock: return "lock";
    case Code::Lifecycle: return "lifecycle";
    case Code::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "unknown";
}

Result<std::string, std::string> PluginCommandError::to_json_text() const {
  json::Json j = json::Json::object();
  j["code"] = std::string(code_text(code_));
  j["message"] = message_;
  // The extras depend on the code because their members hold defaults in other errors: a not-found
  // error also has a reason of pending_restart, which would mislead if written.
  if (code_ == Code::Blocked) {
    j["reason"] = std::string(json::enum_text(reason_));
    j["pluginId"] = plugin_id_;
  } else if (code_ == Code::Timeout) {
    j["timeoutMs"] = timeout_ms_;
  }
  std::string out;
  out.reserve(128);
  auto text = json::dump(j);
  if (!text) return fail(text.error().text());
  out += *text;
  return out;
}

std::string PluginCommandError::display() const {
  // With 5000 and "no answer" this gives "timeout (5000ms): no answer".
  if (code_ == Code::Timeout) return "timeout (" + std::to_string(timeout_ms_) + "ms): " + message_;
  return std::string(code_text(code_)) + ": " + message_;
}

std::string plugin_error_to_ipc(PluginCommandError error) {
  auto text = error.to_json_text();
  if (text) return std::move(*text);
  // Plain concatenation, so it works even for a message the JSON writer refuses; the receiver then
  // gets text that is not JSON.
  return error.display();
}

PluginCommandError registry_lock_error(std::string_view detail) {
  return PluginCommandError::lock("Failed to lock registry: " + std::string(detail));
}

}  // namespace vorn::plugins
