#pragma once
// The reader of one message of the page bridge: the JSON text a page posts
// ({"kind": "invoke" | "ready", "cmd", "url", "token", and "args" or "raw"})
// taken apart into its fields. The text comes from any page the view shows,
// so it is read with the nesting bound of vorn/json/parse.hpp: the tree is
// copied, converted and written again later, each once per level.

#include <string>
#include <string_view>

#include "vorn/base/result.hpp"
#include "vorn/shell/core/ipc.hpp"

namespace vorn::shell {

struct IpcMessage {
  std::string kind;   // "" when absent or not a string, like the others
  std::string cmd;
  std::string url;
  std::string token;
  /// "raw" (Base64 text) decoded to bytes when present, else "args" (an
  /// absent or null "args" is the empty object).
  InvokeBody body;
};

/// The message, or the refusal the page gets: "invalid IPC message" for a
/// text that is not a JSON object, with ": " and the reason for one that
/// does not read ("invalid IPC message: recursion limit exceeded").
[[nodiscard]] Result<IpcMessage, std::string> read_ipc_message(std::string_view text);

}  // namespace vorn::shell
