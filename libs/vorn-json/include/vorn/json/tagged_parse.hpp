#pragma once
// Parsing a tagged message whose tag must be judged as soon as it is read:
// the tag member of the root object (`tag_key`), or the first element of a
// root array, is handed to `check` the moment its value is complete; an
// error returned stops the parse there, so a wrong tag is reported before
// anything later in the text (a syntax error, too deep a nesting). Otherwise
// the rules and result of `parse`.

#include <functional>
#include <optional>
#include <string_view>

#include <vorn/base/result.hpp>
#include <vorn/json/parse.hpp>
#include <vorn/json/value.hpp>

namespace vorn::json {

/// Judges one tag value; `key_pos` is where its key ended (unknown for the
/// first element of an array).
using TagCheck = std::function<std::optional<Error>(const Value& tag, Pos key_pos)>;

[[nodiscard]] Result<Value, Error> parse_tagged(std::string_view text, std::string_view tag_key,
                                                const TagCheck& check, ParseOptions options = {});

}  // namespace vorn::json
