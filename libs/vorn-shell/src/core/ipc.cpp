#include "vorn/shell/core/ipc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <glib.h>

#include <utility>

#include "answer_once.hpp"
#include "vorn/base/huge_pages.hpp"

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
bool Responder::resolve_text(JsonText value) const {
  return answer(Reply{true, nullptr, std::move(value)});
}
bool Responder::reject(nlohmann::ordered_json error) const { return answer(Reply{false, std::move(error)}); }
bool Responder::reject_text(std::string_view message) const {
  return reject(nlohmann::ordered_json(std::string(message)));
}
bool Responder::answered() const { return state_ && state_->answered(); }

namespace {

using PageJson = nlohmann::ordered_json;
using PageJsonWriter = nlohmann::detail::serializer<PageJson>;

// Whether a string goes into JSON text as it is: printable ASCII without a
// quote or a backslash needs no escape whatever the settings. Checked in
// blocks without an early exit, which the compiler turns into wide compares.
bool is_plain_json_text(std::string_view s) {
  constexpr std::size_t kBlock = 64;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto bad = [](unsigned char c) -> unsigned { return (c < 0x20) | (c > 0x7E) | (c == '"') | (c == '\\'); };
  std::size_t i = 0;
  for (; i + kBlock <= s.size(); i += kBlock) {
    unsigned any = 0;
    for (std::size_t k = 0; k < kBlock; ++k) any |= bad(p[i + k]);
    if (any != 0) return false;
  }
  unsigned any = 0;
  for (; i < s.size(); ++i) any |= bad(p[i]);
  return any == 0;
}

// About the length of the text, so the output grows once: a reply may carry
// a string of tens of MiB (a body in Base64), which doubling would copy.
std::size_t page_json_size_hint(const PageJson& j) {
  switch (j.type()) {
    case PageJson::value_t::object: {
      std::size_t n = 2;
      for (auto it = j.begin(); it != j.end(); ++it) n += it.key().size() + 4 + page_json_size_hint(it.value());
      return n;
    }
    case PageJson::value_t::array: {
      std::size_t n = 2;
      for (const auto& v : j) n += 1 + page_json_size_hint(v);
      return n;
    }
    case PageJson::value_t::string: return j.get_ref<const std::string&>().size() + 2;
    default: return 24;
  }
}

// The library's compact text with every non-ASCII character escaped and
// invalid UTF-8 replaced, written by the library for everything but the
// containers and the plain strings, which it would walk byte by byte.
void write_page_json(const PageJson& j, PageJsonWriter& writer, std::string& out) {
  switch (j.type()) {
    case PageJson::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (is_plain_json_text(it.key())) {
          out += '"';
          out += it.key();
          out += '"';
        } else {
          writer.dump(PageJson(it.key()), false, true, 0);
        }
        out += ':';
        write_page_json(it.value(), writer, out);
      }
      out += '}';
      return;
    }
    case PageJson::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ',';
        first = false;
        write_page_json(v, writer, out);
      }
      out += ']';
      return;
    }
    case PageJson::value_t::string: {
      const auto& text = j.get_ref<const std::string&>();
      if (is_plain_json_text(text)) {
        out += '"';
        out += text;
        out += '"';
        return;
      }
      break;
    }
    default: break;
  }
  writer.dump(j, false, true, 0);
}

// Appends the text of `j` as the page reads it, growing `out` as it goes.
void write_for_page(std::string& out, const PageJson& j) {
  PageJsonWriter writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                        PageJson::error_handler_t::replace);
  write_page_json(j, writer, out);
}

// Appends the text of `j` as the page reads it (with room for a few more
// characters after it), into memory made ready for it at once: huge pages
// when it is large.
void append_for_page(std::string& out, const PageJson& j) {
  out.reserve(out.size() + page_json_size_hint(j) + 16);
  advise_huge_pages(out);
  write_for_page(out, j);
}

std::string dump_for_page(const PageJson& j) {
  std::string out;
  append_for_page(out, j);
  return out;
}

constexpr std::string_view kDispatchCall = "window.__VORN_INTERNALS__&&window.__VORN_INTERNALS__.dispatch(";

// Appends `cp` as the tree's writer does outside ASCII: \uXXXX in lower
// case, a surrogate pair above the first plane.
void append_escaped_code_point(std::string& out, char32_t cp) {
  char buf[16];
  if (cp <= 0xFFFF) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  } else {
    cp -= 0x10000;
    std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (cp >> 10)),
                  static_cast<unsigned>(0xDC00 + (cp & 0x3FF)));
  }
  out += buf;
}

// Copies JSON text into `out` with every byte outside printable ASCII that
// the tree's writer would escape escaped; bytes that are not UTF-8 become
// U+FFFD, as the writer's replacement does.
void append_ascii_json(std::string& out, std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && static_cast<unsigned char>(text[run]) < 0x7F) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b == 0x7F ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = b == 0x7F ? 0x7F : len == 0 ? 0 : b & (0xFF >> (len + 1));
    bool valid = len > 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      valid = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!valid) {
      append_escaped_code_point(out, 0xFFFD);
      ++i;
      continue;
    }
    append_escaped_code_point(out, cp);
    i += len;
  }
}

}  // namespace

std::string page_json_text(const nlohmann::ordered_json& value) { return dump_for_page(value); }

JsonArrayText::JsonArrayText(std::size_t expected_bytes) {
  text_.reserve(expected_bytes);
  text_ += '[';
}

void JsonArrayText::push(const nlohmann::ordered_json& element) {
  if (!empty_) text_ += ',';
  write_for_page(text_, element);
  empty_ = false;
}

JsonText JsonArrayText::finish() && {
  text_ += ']';
  return JsonText{std::move(text_)};
}

std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  return std::string(kDispatchCall) + dump_for_page(nlohmann::ordered_json(std::string(event))) + "," +
         dump_for_page(payload) + ")";
}

std::string event_script_of_text(std::string_view event, std::string_view payload_json) {
  const std::string name = dump_for_page(nlohmann::ordered_json(std::string(event)));
  std::string out;
  out.reserve(kDispatchCall.size() + name.size() + payload_json.size() + 2);
  out.append(kDispatchCall).append(name).push_back(',');
  append_ascii_json(out, payload_json);
  out.push_back(')');
  return out;
}

namespace {
// Whether every byte is below 0x7F, so append_ascii_json would copy the text
// unchanged. Blocks without an early exit let the compiler vectorise the scan.
bool is_plain_ascii(std::string_view text) {
  constexpr std::size_t kBlock = 4096;
  for (std::size_t at = 0; at < text.size(); at += kBlock) {
    const std::size_t end = std::min(text.size(), at + kBlock);
    bool escapes = false;
    for (std::size_t i = at; i < end; ++i) escapes |= static_cast<unsigned char>(text[i]) >= 0x7F;
    if (escapes) return false;
  }
  return true;
}
}  // namespace

JsonText page_json_text_of(std::string&& compact_json) {
  if (is_plain_ascii(compact_json)) return JsonText{std::move(compact_json)};
  std::string out;
  out.reserve(compact_json.size() + compact_json.size() / 8 + 16);
  append_ascii_json(out, compact_json);
  return JsonText{std::move(out)};
}

std::string event_script_of_text(std::string_view event, std::string&& payload_json) {
  const std::string name = dump_for_page(nlohmann::ordered_json(std::string(event)));
  const std::size_t framed = payload_json.size() + kDispatchCall.size() + name.size() + 2;
  // A large payload is usually written into fresh memory whose first touch
  // costs more than the copy; framing it where it lies spares a second
  // buffer of its size when nothing in it needs escaping.
  if (payload_json.capacity() < framed || !is_plain_ascii(payload_json))
    return event_script_of_text(event, std::string_view(payload_json));
  std::string head;
  head.reserve(kDispatchCall.size() + name.size() + 1);
  head.append(kDispatchCall).append(name).push_back(',');
  payload_json.insert(0, head);
  payload_json.push_back(')');
  return std::move(payload_json);
}

namespace {
// The reply object around the value's text: {"ok":…,"value":…}.
std::string_view reply_head(const Reply& reply) { return reply.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)"; }
}  // namespace

std::string reply_text(const Reply& reply) {
  std::string out(reply_head(reply));
  if (reply.text) {
    out += reply.text->text;
  } else {
    append_for_page(out, reply.value);
  }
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
