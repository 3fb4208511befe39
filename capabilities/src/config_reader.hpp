#pragma once
// Small strict reader for the configuration files: typed members, unknown
// members refused, every error naming the file and the member.

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/capabilities/config_files.hpp"

namespace vorn::capabilities::detail {

/// Parses one file as a JSON object.
[[nodiscard]] Result<nlohmann::json, std::string> parse_object_file(const ConfigFile& file);

/// Fails when `object` has a member not in `known`.
[[nodiscard]] Result<void, std::string> only_members(const nlohmann::json& object,
                                                     std::initializer_list<std::string_view> known,
                                                     std::string_view where);

[[nodiscard]] Result<std::string, std::string> string_member(const nlohmann::json& object,
                                                             std::string_view key,
                                                             std::string_view where,
                                                             std::optional<std::string> fallback);

/// A list of strings; an absent member gives an empty list.
[[nodiscard]] Result<std::vector<std::string>, std::string> string_list_member(
    const nlohmann::json& object, std::string_view key, std::string_view where);

/// A list of scope objects (maps whose members are strings); absent: nullopt.
[[nodiscard]] Result<std::optional<std::vector<nlohmann::json>>, std::string> scope_list_member(
    const nlohmann::json& object, std::string_view key, std::string_view where);

[[nodiscard]] bool starts_with_dir(std::string_view path, std::string_view dir);

}  // namespace vorn::capabilities::detail
