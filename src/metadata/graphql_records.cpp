/*
 * Reads a metadata answer into records through the JSON codec, and writes its error list as one
 * line of debug text. The two directions share no state. The writing side is a set of append
 * helpers that add to one caller-owned string: the list and optional helpers take the item writer
 * as an argument, so they nest to follow the shape of an error, and every text ends up in the
 * quoting helper.
 */
#include "graphql_records.hpp"

#include <fmt/format.h>

namespace vorn::graphql {

namespace {

// One code point from valid UTF-8 at `i` (the parser refused anything else);
// a stray byte reads as itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A continuation byte or a sequence cut off by the end of the text still advances `i` by one, so
  // the caller's loop ends on any input.
  if (b < 0x80 || b < 0xC0 || i + len > s.size()) {
    ++i;
    return b;
  }
  // Keeps the payload bits of the lead byte; each following byte adds six. For C3 A9, len is 2,
  // the mask 0x1F leaves 3, and (3 << 6) | 0x29 gives U+00E9.
  char32_t cp = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Characters a debug form writes as escapes rather than as themselves:
// controls, invisible format characters, separators other than the blank,
// private-use characters and non-characters.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x061C || c == 0x180E || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
  if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  // The last test catches the final two code points of each plane, such as U+1FFFF.
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || (c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xE0000 && c <= 0xE0FFF) return false;
  return true;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  // No increment here: next_code_point moves `i` past what it read.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(text, i);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      default:
        if (printable(c)) {
          // Copies the original bytes, so nothing is encoded again.
          out.append(text.substr(start, i - start));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
  }
  out += '"';
}

template <class T, class F>
void append_list(std::string& out, const std::vector<T>& items, F append_item) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    append_item(out, items[i]);
  }
  out += ']';
}

template <class T, class F>
void append_optional(std::string& out, const std::optional<T>& value, F append_value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append_value(out, *value);
  out += ')';
}

void append_location(std::string& out, const GraphQLLocation& l) {
  out += fmt::format("GraphQLLocation {{ line: {}, column: {} }}", l.line, l.column);
}

void append_error(std::string& out, const GraphQLError& e) {
  out += "GraphQLError { message: ";
  append_quoted(out, e.message);
  out += ", locations: ";
  // A list that is present but empty prints as Some([]), distinct from None.
  append_optional(out, e.locations,
                  [](std::string& o, const auto& list) { append_list(o, list, append_location); });
  out += ", path: ";
  append_optional(out, e.path, [](std::string& o, const auto& list) {
    append_list(o, list, [](std::string& oo, const std::string& s) { append_quoted(oo, s); });
  });
  out += " }";
}

}  // namespace

json::ParseOptions response_parse_options() {
  json::ParseOptions options;
  options.max_depth = json::kMaxDepth;
  options.name_trailing_comma = true;
  return options;
}

// Success means only that the text fits the records: {} or an answer carrying errors decodes too,
// so callers must look at both members.
Result<GraphQLResponse, json::Error> decode_graphql_response(std::string_view text) {
  return json::from_text<GraphQLResponse>(text, response_parse_options());
}

std::string debug_text(const std::vector<GraphQLError>& errors) {
  std::string out;
  append_list(out, errors, append_error);
  return out;
}

}  // namespace vorn::graphql
