#pragma once
// The JSON value type that crosses the plugin boundary: nlohmann-json's
// member-ordered tree (objects keep their members in insertion order).
// Host and plugin must be built against the same nlohmann-json release
// (3.11 here); see the build rules in plugin_api.hpp.

#include <nlohmann/json.hpp>

namespace vorn::plugin_api {

using JsonValue = nlohmann::ordered_json;

}  // namespace vorn::plugin_api
