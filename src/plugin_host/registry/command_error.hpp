#pragma once
// The structured error the plugin-operating commands reject with: a compact
// JSON object {"code", "message"[, "reason", "pluginId"][, "timeoutMs"]}
// inside the rejection string, so the interface can branch on "code".

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "plugin_store/block_reason.hpp"

namespace vorn::plugins {

class PluginCommandError {
 public:
  enum class Code : std::uint8_t {
    NotFound,     // "not-found"
    Blocked,      // "blocked"   + "reason", "pluginId"
    Panic,        // "panic"
    Timeout,      // "timeout"   + "timeoutMs"
    Quarantined,  // "quarantined"
    InvalidId,    // "invalid-id"
    Lock,         // "lock"
    Lifecycle,    // "lifecycle"
    Unknown,      // "unknown"
  };

  [[nodiscard]] static PluginCommandError not_found(std::string message) { return {Code::NotFound, std::move(message)}; }
  [[nodiscard]] static PluginCommandError blocked(std::string message, PluginBlockKind reason, std::string plugin_id);
  [[nodiscard]] static PluginCommandError panic(std::string message) { return {Code::Panic, std::move(message)}; }
  [[nodiscard]] static PluginCommandError timeout(std::string message, std::uint64_t timeout_ms);
  [[nodiscard]] static PluginCommandError quarantined(std::string message) {
    return {Code::Quarantined, std::move(message)};
  }
  [[nodiscard]] static PluginCommandError invalid_id(std::string message) { return {Code::InvalidId, std::move(message)}; }
  [[nodiscard]] static PluginCommandError lock(std::string message) { return {Code::Lock, std::move(message)}; }
  [[nodiscard]] static PluginCommandError lifecycle(std::string message) { return {Code::Lifecycle, std::move(message)}; }
  [[nodiscard]] static PluginCommandError unknown(std::string message) { return {Code::Unknown, std::move(message)}; }

  [[nodiscard]] Code code() const noexcept { return code_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] PluginBlockKind reason() const noexcept { return reason_; }
  [[nodiscard]] const std::string& plugin_id() const noexcept { return plugin_id_; }
  [[nodiscard]] std::uint64_t timeout_ms() const noexcept { return timeout_ms_; }

  /// "not-found", "blocked", ...
  [[nodiscard]] static std::string_view code_text(Code code) noexcept;
  /// The compact JSON object, or an error text when it cannot be written.
  [[nodiscard]] Result<std::string, std::string> to_json_text() const;
  /// "<code>: <message>", or "timeout (<ms>ms): <message>".
  [[nodiscard]] std::string display() const;

  bool operator==(const PluginCommandError&) const = default;

 private:
  PluginCommandError(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code_;
  std::string message_;
  PluginBlockKind reason_ = PluginBlockKind::pending_restart;
  std::string plugin_id_;
  std::uint64_t timeout_ms_ = 0;
};

/// The text a plugin command rejects with: the JSON form, or the display
/// text when the JSON form cannot be written.
[[nodiscard]] std::string plugin_error_to_ipc(PluginCommandError error);

/// "Failed to lock registry: <detail>" as the "lock" error.
[[nodiscard]] PluginCommandError registry_lock_error(std::string_view detail);

}  // namespace vorn::plugins
