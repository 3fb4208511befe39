#pragma once
// The parsed form the strict reader works on.
//
// Unlike nlohmann's DOM, a `Value` object keeps every member in text order,
// repeated keys included, so that each record decides for itself whether a
// repeat is an error (a record field) or not (a map entry: the later wins).
// Every value remembers where it ended in the text (line and column, 1-based)
// so errors can point at it; values converted from an already-parsed JSON
// tree carry no position.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <vorn/base/result.hpp>

namespace vorn::json {

/// A position in the source text; line 0 means unknown.
struct Pos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  [[nodiscard]] bool known() const { return line != 0; }
};

/// A read or write error: a message plus, for text input, where it happened.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Pos pos = {}) : message_(std::move(message)), pos_(pos) {}
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] Pos pos() const { return pos_; }
  /// "<message> at line L column C", or the bare message without a position.
  [[nodiscard]] std::string text() const;
  /// The same message without its position: for errors found in a value
  /// read apart from the text (a payload buffered before conversion).
  [[nodiscard]] Error unplaced() const { return Error(message_); }

 private:
  std::string message_;
  Pos pos_;
};

enum class Kind : std::uint8_t { null, boolean, integer, unsigned_integer, floating, string, array, object };

struct Member;

struct Value {
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;            // Kind::integer (negative numbers)
  std::uint64_t unsigned_integer = 0;  // Kind::unsigned_integer (0 and up)
  double floating = 0;                 // Kind::floating (fraction, exponent or too large)
  std::string string;
  std::vector<Value> items;     // Kind::array
  std::vector<Member> members;  // Kind::object, text order, repeats kept
  Pos pos;                      // where the value ended

  [[nodiscard]] bool is_null() const { return kind == Kind::null; }
  [[nodiscard]] bool is_object() const { return kind == Kind::object; }
  [[nodiscard]] bool is_array() const { return kind == Kind::array; }
  [[nodiscard]] bool is_string() const { return kind == Kind::string; }
  [[nodiscard]] bool is_number() const {
    return kind == Kind::integer || kind == Kind::unsigned_integer || kind == Kind::floating;
  }
  /// Stores a signed integer: negative ones as Kind::integer, the rest as
  /// Kind::unsigned_integer, so 0 and up always read the same way.
  void set_signed(std::int64_t i) {
    if (i < 0) {
      kind = Kind::integer;
      integer = i;
    } else {
      kind = Kind::unsigned_integer;
      unsigned_integer = static_cast<std::uint64_t>(i);
    }
  }
};

struct Member {
  std::string key;
  Pos key_pos;
  Value value;
};

/// The shortest decimal text that reads back as the same value of the
/// number's own width (0.1f gives "0.1", not the digits of its widening);
/// whole values keep a fraction ("5.0"); large and small magnitudes use an
/// exponent ("1e20", "1e-7"); NaN, inf and -inf are spelled so.
[[nodiscard]] std::string float_text(double d);
[[nodiscard]] std::string float_text(float f);
/// The double whose shortest text is that of `f` (0.1f gives 0.1): a JSON
/// tree holding it writes the float's own text.
[[nodiscard]] double shortest_widening(float f);

/// Description of a value in error texts: "null", "boolean `true`",
/// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe(const Value& v);

// Error texts shared by every reader.
[[nodiscard]] Error invalid_type(const Value& found, std::string_view expected);
[[nodiscard]] Error invalid_value(const Value& found, std::string_view expected);
[[nodiscard]] Error invalid_length(std::size_t count, std::string_view expected, Pos pos);
[[nodiscard]] Error missing_field(std::string_view key, Pos pos);
[[nodiscard]] Error duplicate_field(std::string_view key, Pos pos);
/// "unknown variant `x`, expected one of `a`, `b`"
[[nodiscard]] Error unknown_variant(std::string_view given, const std::vector<std::string_view>& allowed, Pos pos);

/// How many arrays and objects may be open at once in JSON from outside:
/// the container that would be the `kMaxDepth`-th open one is refused with
/// "recursion limit exceeded" (so 127 levels read). The text reader, the
/// conversion below and the tree reader of parse.hpp share it, so a value
/// that one accepts the others accept too, and every recursive walk over
/// such a value stays within this many frames.
inline constexpr unsigned kMaxDepth = 128;

/// Converts an already-parsed tree (positions unknown; no repeated keys).
/// Nesting past `kMaxDepth` fails with "recursion limit exceeded": a tree
/// parsed without a bound would otherwise take one stack frame per level.
[[nodiscard]] Result<Value, Error> from_nlohmann(const nlohmann::json& j);
[[nodiscard]] Result<Value, Error> from_nlohmann(const nlohmann::ordered_json& j);
/// Back to a member-ordered tree; a repeated key keeps its first place and
/// takes the later value.
[[nodiscard]] nlohmann::ordered_json to_ordered(const Value& v);

}  // namespace vorn::json
