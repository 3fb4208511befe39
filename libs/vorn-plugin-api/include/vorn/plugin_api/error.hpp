#pragma once
// Error values of the plugin interface. See plugin_api.hpp for the manual.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace vorn::plugin_api {

/// The error of every plugin operation, of the host's loader and of the
/// dispatcher. The host itself creates only `Message`; a plugin may return
/// either kind.
class PluginError {
 public:
  enum class Kind : std::uint8_t {
    Message = 0,  // displayed as the message itself
    Plugin = 1,   // displayed as "Plugin error: " + message
  };

  PluginError() = default;
  PluginError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  [[nodiscard]] static PluginError message(std::string text) { return {Kind::Message, std::move(text)}; }
  [[nodiscard]] static PluginError plugin(std::string text) { return {Kind::Plugin, std::move(text)}; }
  /// What an asynchronous operation completes with when its producer went
  /// away without giving a result.
  [[nodiscard]] static PluginError abandoned() {
    return message("asynchronous operation abandoned without a result");
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& text() const noexcept { return message_; }
  /// The display text: the message, or "Plugin error: " + message.
  [[nodiscard]] std::string display() const {
    return kind_ == Kind::Plugin ? "Plugin error: " + message_ : message_;
  }

  friend bool operator==(const PluginError&, const PluginError&) = default;

 private:
  Kind kind_ = Kind::Message;
  std::string message_;
};

/// The error that host services hand to plugins: the context's storage
/// operations fail with `Context`, GraphQL lookups with `GraphQL`.
class PluginHostError {
 public:
  enum class Kind : std::uint8_t {
    Context = 0,
    GraphQL = 1,
  };

  PluginHostError() = default;
  PluginHostError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  [[nodiscard]] static PluginHostError context(std::string text) { return {Kind::Context, std::move(text)}; }
  [[nodiscard]] static PluginHostError graphql(std::string text) { return {Kind::GraphQL, std::move(text)}; }
  [[nodiscard]] static PluginHostError abandoned() {
    return graphql("asynchronous operation abandoned without a result");
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The display text (both kinds show their text unchanged).
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

  friend bool operator==(const PluginHostError&, const PluginHostError&) = default;

 private:
  Kind kind_ = Kind::Context;
  std::string text_;
};

template <class T, class E = PluginError>
using PluginResult = std::expected<T, E>;

}  // namespace vorn::plugin_api
