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
        return Reply{false, nlohmann::json(std::string(kDroppedRequestText))};
      })) {}

bool Responder::answer(Reply reply) const { return state_ && state_->answer(std::move(reply)); }
bool Responder::resolve(nlohmann::json value) const { return answer(Reply{true, std::move(value)}); }
bool Responder::reject(nlohmann::json error) const { return answer(Reply{false, std::move(error)}); }
bool Responder::reject_text(std::string_view message) const {
  return reject(nlohmann::json(std::string(message)));
}
bool Responder::answered() const { return state_ && state_->answered(); }

std::string not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}
std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }
std::string plugin_not_found_text(std::string_view plugin) {
  return fmt::format("plugin {} not found", plugin);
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
