#pragma once
// The IPC request model shared by the real web-view bridge and the headless
// test application.
//
// A page calls `invoke(command, args)`; the shell turns that into an
// `Invoke` (who called, what, with which body) and hands it, after the
// capability check, to a shell plugin ("plugin:NAME|command") or to the
// application's dispatcher. Every request carries a `Responder` that answers
// it exactly once: the first answer wins, later ones are ignored, and a
// request whose last Responder copy is destroyed unanswered is rejected with
// kDroppedRequestText. Answers may be given from any thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn/base/result.hpp"

namespace vorn::shell {

/// The custom scheme of the embedded interface: pages are served as
/// kEmbeddedScheme + "://localhost/<path>".
inline constexpr std::string_view kEmbeddedScheme = "vorn-app";
inline constexpr std::string_view kEmbeddedOrigin = "vorn-app://localhost";
/// The only window whose embedded pages may invoke commands.
inline constexpr std::string_view kInvokeWindowLabel = "main";

/// Rejection text of a request that nobody answered.
inline constexpr std::string_view kDroppedRequestText = "request dropped without an answer";

/// A JSON value already written as the text the page receives
/// (page_json_text): an answer made straight as text, such as a long list,
/// reaches the page without ever standing whole as a tree.
struct JsonText {
  std::string text;
};

/// The answer of one request: a resolved value or a rejection value (a JSON
/// string for plain error texts, an object for structured errors). Ordered:
/// the page sees object keys in the order the answering code gave them.
struct Reply {
  bool ok = true;
  nlohmann::ordered_json value;
  /// Set instead of `value` (which then stays null) by an answer given as
  /// text (Responder::resolve_text).
  std::optional<JsonText> text;
};

/// Answers one request exactly once. Copyable (copies share the request);
/// thread-safe. A default-constructed Responder answers nothing.
class Responder {
 public:
  using Sink = std::function<void(Reply)>;
  Responder() = default;
  explicit Responder(Sink sink);

  /// Resolves the request; returns false when it was already answered.
  bool resolve(nlohmann::ordered_json value) const;
  /// Resolves with a value already written as its page text.
  bool resolve_text(JsonText value) const;
  /// Rejects with a JSON value; returns false when already answered.
  bool reject(nlohmann::ordered_json error) const;
  /// Rejects with a plain text (sent as a JSON string).
  bool reject_text(std::string_view message) const;
  bool answer(Reply reply) const;

  [[nodiscard]] bool answered() const;
  [[nodiscard]] bool valid() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// The request body: the JSON argument object, or a raw byte payload (the
/// page passed a typed array in place of the arguments).
using InvokeBody = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

/// Who made a call.
struct CallOrigin {
  std::string window_label;
  std::string webview_label;
  /// True when the calling page is served by the application itself (its
  /// embedded interface). Pages of other schemes ("vorn-pin" included) and
  /// remote pages are not local.
  bool local = false;
  /// The page's URL.
  std::string url;
};

/// What the capability check hands to an admitted command: the allow and
/// deny scope entries of the matching grants, concatenated in order.
struct CommandGrant {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

/// The capability check: admits a call (with its grant) or refuses it with
/// the text the page receives, e.g. "Command {} not allowed by ACL". Called
/// for every call that reached the shell, on the thread that delivered it.
/// Must not block on the GTK thread.
using CapabilityCheck =
    std::function<Result<CommandGrant, std::string>(const CallOrigin&, std::string_view command)>;

/// "Command {} not allowed by ACL".
[[nodiscard]] std::string not_allowed_text(std::string_view command);
/// "Command {} not found".
[[nodiscard]] std::string not_found_text(std::string_view command);
/// "plugin {} not found".
[[nodiscard]] std::string plugin_not_found_text(std::string_view plugin);

/// The refusals of a command whose arguments cannot be taken (its body does
/// not run): a missing key, a value of the wrong form (`reason` says why),
/// a raw byte payload where JSON arguments were expected.
[[nodiscard]] std::string missing_key_text(std::string_view command, std::string_view key);
[[nodiscard]] std::string invalid_args_text(std::string_view command, std::string_view key,
                                            std::string_view reason);
[[nodiscard]] std::string bytes_payload_text(std::string_view command, std::string_view key);

class AppHandle;

/// One call as a handler sees it.
struct Invoke {
  /// The application the call came to (set by the shell; never null in a
  /// handler).
  AppHandle* app = nullptr;
  CallOrigin origin;
  /// The command name exactly as sent ("list_plugins", "plugin:oauth|start").
  std::string command;
  /// For a shell-plugin call: the plugin's own command (text after the first
  /// "|", up to a further "|"); empty for application commands.
  std::string plugin_command;
  InvokeBody body;
  CommandGrant grant;
  Responder responder;

  /// The JSON arguments, or null when the body is raw bytes.
  [[nodiscard]] const nlohmann::json* json_args() const {
    return std::get_if<nlohmann::json>(&body);
  }
  [[nodiscard]] const std::vector<std::uint8_t>* raw_args() const {
    return std::get_if<std::vector<std::uint8_t>>(&body);
  }
};

/// The JSON argument under `key` of a call to `command`: null when absent
/// (or when the arguments are not an object); an error text when the call
/// carries bytes or, for a required key, the key is missing.
[[nodiscard]] Result<const nlohmann::json*, std::string> lookup_arg(const Invoke& invoke, std::string_view command,
                                                                   std::string_view key, bool required);

/// A command handler: returns true when it took the request (it then owns
/// answering it through `invoke.responder`, possibly later from a task), false
/// to decline (the shell answers "Command {} not found" itself). Runs on the
/// thread that delivered the request (the GTK thread for the web view).
using CommandHandler = std::function<bool(Invoke& invoke)>;

/// Splits "plugin:NAME|command[|...]" into NAME and command; nullopt when the
/// name does not start with "plugin:".
struct PluginAddress {
  std::string plugin;
  std::string command;
};
[[nodiscard]] std::optional<PluginAddress> parse_plugin_address(std::string_view command);

/// True when an event name has only letters, digits, "-", "/", ":" and "_"
/// (Unicode letters and digits included) and is not empty.
[[nodiscard]] bool is_valid_event_name(std::string_view name);

/// The text of a JSON value as the page receives it: compact, object keys in
/// their order, every non-ASCII character as a \u escape, invalid UTF-8
/// replaced by U+FFFD (never an error).
[[nodiscard]] std::string page_json_text(const nlohmann::ordered_json& value);
/// page_json_text of a value given as its compact UTF-8 JSON text: the
/// text itself when it holds only ASCII (no copy), else with what lies
/// beyond ASCII escaped as the tree's writer escapes it.
[[nodiscard]] JsonText page_json_text_of(std::string&& compact_json);

/// Writes the page text of a JSON array one element at a time, so that a
/// long list never stands whole as a tree: the same text as page_json_text
/// of the array.
class JsonArrayText {
 public:
  /// Reserves room for `expected_bytes` of text up front (address space
  /// only, until written); a longer text grows by copies.
  explicit JsonArrayText(std::size_t expected_bytes = 0);
  void push(const nlohmann::ordered_json& element);
  [[nodiscard]] JsonText finish() &&;

 private:
  std::string text_;
  bool empty_ = true;
};

/// What the page receives, serialised: the script that hands `event` and its
/// payload to the page's listeners, and the text of one reply
/// ({"ok": ..., "value": ...}), both in page_json_text's form. The second
/// form of reply_text takes a text answer's buffer over instead of copying
/// it.
[[nodiscard]] std::string event_script(std::string_view event, const nlohmann::ordered_json& payload);
[[nodiscard]] std::string reply_text(const Reply& reply);
[[nodiscard]] std::string reply_text(Reply&& reply);
/// event_script for a payload given as compact UTF-8 JSON text: characters
/// beyond ASCII are escaped as the tree's writer escapes them, so the page
/// gets the same text either way.
[[nodiscard]] std::string event_script_of_text(std::string_view event, std::string_view payload_json);
/// The same script, built inside the payload's own buffer when its text needs
/// no escaping and the buffer's capacity has room for the call around it
/// (about 100 bytes plus the event's name).
[[nodiscard]] std::string event_script_of_text(std::string_view event, std::string&& payload_json);

/// The error text of a refused event name.
inline constexpr std::string_view kInvalidEventNameText =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

}  // namespace vorn::shell
