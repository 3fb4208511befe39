#pragma once
// Taking the JSON arguments of a call addressed to a shell plugin, with the
// same refusal texts as the application's dispatcher: a missing required key
// ("command {} missing required key {}"), a value of the wrong kind
// ("invalid args `{}` for command `{}`: invalid type: ..."), and a raw byte
// payload in place of JSON arguments. The command named in the texts is the
// plugin's own command (`invoke.plugin_command`).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/shell/core/ipc.hpp"

namespace vorn::shell::args {

[[nodiscard]] Result<std::string, std::string> text(const Invoke& call, std::string_view key);
[[nodiscard]] Result<std::optional<std::string>, std::string> opt_text(const Invoke& call, std::string_view key);
[[nodiscard]] Result<bool, std::string> boolean(const Invoke& call, std::string_view key);
[[nodiscard]] Result<std::optional<bool>, std::string> opt_boolean(const Invoke& call, std::string_view key);
[[nodiscard]] Result<std::uint64_t, std::string> u64(const Invoke& call, std::string_view key);
[[nodiscard]] Result<std::optional<std::uint64_t>, std::string> opt_u64(const Invoke& call, std::string_view key);
[[nodiscard]] Result<double, std::string> number(const Invoke& call, std::string_view key);
[[nodiscard]] Result<std::vector<std::string>, std::string> text_list(const Invoke& call, std::string_view key);
/// Any JSON value (null included) under a required key.
[[nodiscard]] Result<nlohmann::json, std::string> value(const Invoke& call, std::string_view key);
/// Any JSON value; nullopt when absent or null.
[[nodiscard]] Result<std::optional<nlohmann::json>, std::string> opt_value(const Invoke& call, std::string_view key);

}  // namespace vorn::shell::args
