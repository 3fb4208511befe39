/*
 * Turns one page message from text into an IpcMessage. The text must parse to a JSON object, or
 * the caller gets an error; then the string fields are copied out, and the body is taken last,
 * since it may be moved out of the parsed tree.
 */
#include "vorn/shell/core/ipc_message.hpp"

#include <glib.h>

#include "vorn/json/parse.hpp"

namespace vorn::shell {

namespace {

constexpr std::string_view kInvalidMessage = "invalid IPC message";

// A missing field and one that is not a string both read as an empty string, so neither refuses
// the message.
std::string message_field(const nlohmann::json& message, const char* name) {
  auto it = message.find(name);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A "raw" string wins over "args" and is decoded to bytes. Missing or null "args" become an empty
// object.
InvokeBody take_body(nlohmann::json& message) {
  auto raw = message.find("raw");
  if (raw != message.end() && raw->is_string()) {
    gsize size = 0;
    guchar* bytes = g_base64_decode(raw->get_ref<const std::string&>().c_str(), &size);
    std::vector<std::uint8_t> out(bytes, bytes + size);
    g_free(bytes);
    return InvokeBody(std::move(out));
  }
  auto args = message.find("args");
  if (args == message.end() || args->is_null()) return InvokeBody(nlohmann::json::object());
  return InvokeBody(std::move(*args));
}

}  // namespace

Result<IpcMessage, std::string> read_ipc_message(std::string_view text) {
  auto parsed = json::parse_tree(text);
  if (!parsed) return fail(std::string(kInvalidMessage) + ": " + parsed.error().text());
  if (!parsed->is_object()) return fail(std::string(kInvalidMessage));
  IpcMessage m;
  m.kind = message_field(*parsed, "kind");
  m.cmd = message_field(*parsed, "cmd");
  m.url = message_field(*parsed, "url");
  m.token = message_field(*parsed, "token");
  m.body = take_body(*parsed);
  return m;
}

}  // namespace vorn::shell
