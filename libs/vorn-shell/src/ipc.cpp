#include "vorn/shell/ipc.hpp"

#include <fmt/format.h>
#include <glib.h>

#include "answer_once.hpp"

namespace vorn::shell {

struct Responder::State : detail::AnswerOnce<Reply> {
  using detail::AnswerOnce<Reply>::AnswerOnce;
};

Responder::Responder(Sink sink)
    : state_(std::make_shared<State>(std::move(sink), [] {
        return Reply{false, nlohmann::ordered_json(std::string(kDroppedRequestText))};
      })) {}

bool Responder::answer(Reply reply) const { return state_ && state_->answer(std::move(reply)); }
bool Responder::resolve(nlohmann::ordered_json value) const { return answer(Reply{true, std::move(value)}); }
bool Responder::reject(nlohmann::ordered_json error) const { return answer(Reply{false, std::move(error)}); }
bool Responder::reject_text(std::string_view message) const {
  return reject(nlohmann::ordered_json(std::string(message)));
}
bool Responder::answered() const { return state_ && state_->answered(); }

namespace {
std::string dump_for_page(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}
}  // namespace

std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  return "window.__VORN_INTERNALS__&&window.__VORN_INTERNALS__.dispatch(" +
         dump_for_page(nlohmann::ordered_json(std::string(event))) + "," + dump_for_page(payload) + ")";
}

std::string reply_text(const Reply& reply) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = reply.ok;
  out["value"] = reply.value;
  return dump_for_page(out);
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

std::optional<PluginAddress> parse_plugin_address(std::string_view command) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!command.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = command.substr(kPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return PluginAddress{std::string(rest), std::string()};
  std::string_view cmd = rest.substr(bar + 1);
  cmd = cmd.substr(0, cmd.find('|'));
  return PluginAddress{std::string(rest.substr(0, bar)), std::string(cmd)};
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  const char* end = nullptr;
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), &end)) return false;
  const char* p = name.data();
  const char* stop = name.data() + name.size();
  while (p < stop) {
    gunichar c = g_utf8_get_char(p);
    bool ok = g_unichar_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
    p = g_utf8_next_char(p);
  }
  return true;
}

}  // namespace vorn::shell
