#pragma once
// Strict parsing of JSON text into a `Value` over nlohmann's SAX reader.
// The text must hold exactly one JSON value with only white space around it
// ("trailing characters" otherwise); nesting of arrays and objects is limited
// ("recursion limit exceeded" at the `max_depth`-th level, so with the
// default 128 the 127th level still reads). Strings must be valid UTF-8.

#include <string_view>

#include <vorn/base/result.hpp>
#include <vorn/json/value.hpp>

namespace vorn::json {

struct ParseOptions {
  unsigned max_depth = kMaxDepth;
  /// A comma right before a closing bracket or brace reads as "trailing
  /// comma" instead of the tokenizer's "unexpected" text.
  bool name_trailing_comma = false;
};

[[nodiscard]] Result<Value, Error> parse(std::string_view text, ParseOptions options = {});

/// Parses with the same rules into nlohmann's member-ordered tree (a repeated
/// key: the later value wins). For JSON held as-is (raw extension blocks).
[[nodiscard]] Result<nlohmann::ordered_json, Error> parse_ordered(std::string_view text,
                                                                  ParseOptions options = {});

/// Parses into nlohmann's tree (a repeated key: the later value wins) with
/// the same nesting bound, for messages kept as such a tree (IPC messages,
/// event payloads). nlohmann's own reader has no bound, and the tree's copy,
/// comparison and writing recurse once per level. Errors: "recursion limit
/// exceeded", or the reader's text ("syntax error while parsing value -
/// ...") with the byte offset where it stopped.
[[nodiscard]] Result<nlohmann::json, Error> parse_tree(std::string_view text, unsigned max_depth = kMaxDepth);

}  // namespace vorn::json
