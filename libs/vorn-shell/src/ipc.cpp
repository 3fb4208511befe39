/*
 * Converts between what commands and events hold in C++ and the text exchanged with a page.
 * Answers pass through a Responder as a Reply, which reply_text() wraps into one JSON object,
 * while event_script() makes the script that hands an event to the page. Both rely on
 * page_json_text() for plain values, and text that is already JSON is passed through unchanged.
 * The rest reads incoming calls: plugin addresses, arguments, event names and the wording of
 * errors.
 */
#include "vorn/shell/ipc.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <utility>

#include "answer_once.hpp"

namespace vorn::shell {

struct Responder::State : detail::AnswerOnce<Reply> {
  using detail::AnswerOnce<Reply>::AnswerOnce;
};

// Copies of a responder share one State, so they stand for the same request. The lambda builds a
// failed reply carrying kDroppedRequestText.
Responder::Responder(Sink sink)
    : state_(std::make_shared<State>(std::move(sink), [] {
        return Reply{false, nlohmann::ordered_json(std::string(kDroppedRequestText))};
      })) {}

// A default-made Responder has no state; it returns false here rather than following a null
// pointer.
bool Responder::answer(Reply reply) const { return state_ && state_->answer(std::move(reply)); }
bool Responder::resolve(nlohmann::ordered_json value) const { return answer(Reply{true, std::move(value)}); }
bool Responder::resolve_text(JsonText value) const {
  // The value stays null because the text, when present, is what reply_text() uses.
  return answer(Reply{true, nullptr, std::move(value)});
}
bool Responder::reject(nlohmann::ordered_json error) const { return answer(Reply{false, std::move(error)}); }
bool Responder::reject_text(std::string_view message) const {
  return reject(nlohmann::ordered_json(std::string(message)));
}
bool Responder::answered() const { return state_ && state_->answered(); }

std::string page_json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

JsonArrayText::JsonArrayText(std::size_t expected_bytes) {
  text_.reserve(expected_bytes);
  text_ += '[';
}

// Elements are written out as they come, so no array of JSON values is built. Pushing 1 and "a"
// and then finishing gives [1,"a"]; finishing without a push gives [].
void JsonArrayText::push(const nlohmann::ordered_json& element) {
  if (!empty_) text_ += ',';
  text_ += page_json_text(element);
  empty_ = false;
}

// Callable only on an object being given up, since its buffer is moved into the result.
JsonText JsonArrayText::finish() && {
  text_ += ']';
  return JsonText{std::move(text_)};
}

std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  // The && makes the script do nothing on a page without the bridge object. The name is written as
  // a JSON string, so it is quoted and escaped: event "tick" with payload 5 ends in
  // dispatch("tick",5).
  return "window.__VORN_INTERNALS__&&window.__VORN_INTERNALS__.dispatch(" +
         page_json_text(nlohmann::ordered_json(std::string(event))) + "," + page_json_text(payload) + ")";
}

namespace {
// The reply object around the value's text: {"ok":…,"value":…}.
std::string_view reply_head(const Reply& reply) { return reply.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)"; }
}  // namespace

std::string reply_text(const Reply& reply) {
  std::string out(reply_head(reply));
  // A successful reply with value 5 becomes {"ok":true,"value":5}. Ready-made text is not checked,
  // so it must already be valid JSON.
  out += reply.text ? reply.text->text : page_json_text(reply.value);
  out += '}';
  return out;
}

std::string reply_text(Reply&& reply) {
  if (!reply.text) return reply_text(std::as_const(reply));
  // The answer's buffer becomes the reply; with room to spare (an array
  // text reserves it) the head is moved in place, not copied beside it.
  std::string out = std::move(reply.text->text);
  out.insert(0, reply_head(reply));
  out += '}';
  return out;
}

std::string not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}
std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }
std::string plugin_not_found_text(std::string_view plugin) {
  return fmt::format("plugin {} not found", plugin);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

// Three outcomes: an error, a pointer to the value, or success with a null pointer for an optional
// key that is absent. A key present with JSON null gives a real pointer, so the two can be told
// apart. Arguments that are not an object count as having no keys. The pointer refers into the
// call's arguments and is valid only as long as they are.
Result<const nlohmann::json*, std::string> lookup_arg(const Invoke& invoke, std::string_view command,
                                                      std::string_view key, bool required) {
  const nlohmann::json* args = invoke.json_args();
  if (args == nullptr) return vorn::fail(bytes_payload_text(command, key));
  if (args->is_object()) {
    auto it = args->find(key);
    if (it != args->end()) return &*it;
  }
  if (required) return vorn::fail(missing_key_text(command, key));
  return nullptr;
}

// "plugin:fs|read" gives "fs" and "read"; "plugin:fs" gives "fs" and an empty command. Without the
// prefix the result is empty, which marks an ordinary command.
std::optional<PluginAddress> parse_plugin_address(std::string_view command) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!command.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = command.substr(kPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return PluginAddress{std::string(rest), std::string()};
  std::string_view cmd = rest.substr(bar + 1);
  // Anything after a second bar is dropped: "read|x" becomes "read". With no second bar the whole
  // text is kept.
  cmd = cmd.substr(0, cmd.find('|'));
  return PluginAddress{std::string(rest.substr(0, bar)), std::string(cmd)};
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  const char* end = nullptr;
  // Needed before the loop, because g_utf8_get_char() is undefined on malformed text. With a
  // length given, an embedded zero byte fails too.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), &end)) return false;
  const char* p = name.data();
  const char* stop = name.data() + name.size();
  while (p < stop) {
    gunichar c = g_utf8_get_char(p);
    // Letters and digits of any script pass, not just ASCII. "app:ready" is accepted, while
    // "app.ready" and names with spaces are refused.
    bool ok = g_unichar_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
    p = g_utf8_next_char(p);
  }
  return true;
}

}  // namespace vorn::shell
