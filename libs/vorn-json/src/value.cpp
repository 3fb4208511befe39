/*
 * Supports the parsed `Value` form with number and error texts, tag lookup, conversion to and from
 * nlohmann's trees, and writing a tree as text. The error builders put together a message and a
 * position, and `describe` supplies the wording for a value that did not fit. The tag readers scan
 * an object's members in text order and report through those builders. The tree conversions
 * recurse once per nesting level, and the one from nlohmann's trees carries a level count so that
 * it stops at the bound.
 */
#include <vorn/json/codec.hpp>
#include <vorn/json/value.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace vorn::json {

std::string Error::text() const {
  if (!pos_.known()) return message_;
  return fmt::format("{} at line {} column {}", message_, pos_.line, pos_.column);
}

namespace {
template <class F>
std::string shortest_text(F f) {
  // NaN and infinities are handled first because `to_chars` would spell them without an 'e' or a
  // dot, and the code below would add ".0" to them.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a format or precision, `to_chars` writes the shortest text that reads back as the same
  // `F`, in fixed or exponent form, whichever is shorter. The template keeps a float at its own
  // width here.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  std::string mantissa(buf, ec == std::errc() ? end : buf);
  auto e = mantissa.find('e');
  if (e == std::string::npos) {
    // 5 is written as "5" and becomes "5.0", so the text still shows a floating number.
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    return mantissa;
  }
  // "1e+20" -> "1e20", "1.5e-07" -> "1.5e-7"
  std::string exp = mantissa.substr(e + 1);
  mantissa.resize(e);
  const bool negative = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
  // Strips leading zeros but leaves at least one digit: "07" becomes "7", and "00" would become
  // "0".
  exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
  return mantissa + (negative ? "e-" : "e") + exp;
}
}  // namespace

std::string float_text(double d) { return shortest_text(d); }
std::string float_text(float f) { return shortest_text(f); }

double shortest_widening(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  // Plain widening of 0.1f gives about 0.10000000149; reading its shortest text "0.1" back as a
  // double gives 0.1. The widened value stays as the fallback, since `from_chars` leaves `d` alone
  // when it fails.
  double d = static_cast<double>(f);
  if (ec == std::errc()) std::from_chars(buf, end, d);
  return d;
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return fmt::format("boolean `{}`", v.boolean);
    case Kind::integer: return fmt::format("integer `{}`", v.integer);
    case Kind::unsigned_integer: return fmt::format("integer `{}`", v.unsigned_integer);
    case Kind::floating: return fmt::format("floating point `{}`", float_text(v.floating));
    // Dumping through nlohmann adds the quotes and escapes. The replace handler matters: the
    // default one throws on invalid UTF-8, and building an error message would then fail itself.
    case Kind::string: return fmt::format("string {}", nlohmann::json(v.string).dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace));
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

// The position comes from the value itself, so for one converted from a tree it is unknown and the
// text has no "at line" part.
Error invalid_type(const Value& found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(found), expected), found.pos);
}
Error invalid_value(const Value& found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe(found), expected), found.pos);
}
Error invalid_length(std::size_t count, std::string_view expected, Pos pos) {
  return Error(fmt::format("invalid length {}, expected {}", count, expected), pos);
}
Error missing_field(std::string_view key, Pos pos) { return Error(fmt::format("missing field `{}`", key), pos); }
Error duplicate_field(std::string_view key, Pos pos) { return Error(fmt::format("duplicate field `{}`", key), pos); }
Error unknown_variant(std::string_view given, const std::vector<std::string_view>& allowed, Pos pos) {
  std::string list;
  for (std::size_t i = 0; i < allowed.size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", allowed[i]);
  if (allowed.empty()) return Error(fmt::format("unknown variant `{}`, there are no variants", given), pos);
  // One allowed name reads "expected `a`", several read "expected one of `a`, `b`".
  return Error(fmt::format("unknown variant `{}`, expected {}{}", given, allowed.size() == 1 ? "" : "one of ", list),
               pos);
}

// The pointer returned leads into `v.members`, so it is valid only while `v` lives and its members
// are not changed.
Result<const Value*, Error> read_tag(const Value& v, std::string_view key, std::string_view what) {
  if (v.kind != Kind::object) return fail(invalid_type(v, what));
  const Value* tag = nullptr;
  for (const auto& m : v.members) {
    if (m.key != key) continue;
    // The scan goes on after a match so that a repeat is found; the error points at the second
    // key.
    if (tag) return fail(duplicate_field(key, m.key_pos));
    if (m.value.kind != Kind::string) return fail(invalid_type(m.value, "variant identifier"));
    tag = &m.value;
  }
  // An absent key has no place of its own, so the error points at the end of the object.
  if (!tag) return fail(missing_field(key, v.pos));
  return tag;
}

// The result is the position in `tags`, so callers depend on the order of that list.
Result<std::size_t, Error> variant_index(const Value& name, std::span<const std::string_view> tags) {
  if (name.kind != Kind::string) return fail(invalid_type(name, "variant identifier"));
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (tags[i] == name.string) return i;
  return fail(unknown_variant(name.string, std::vector<std::string_view>(tags.begin(), tags.end()), name.pos));
}

Result<std::size_t, Error> read_tag(const Value& v, std::string_view key, std::string_view what,
                                    std::span<const std::string_view> tags) {
  if (v.kind != Kind::object) return fail(invalid_type(v, what));
  std::optional<std::size_t> found;
  for (const auto& m : v.members) {
    if (m.key != key) continue;
    if (found) return fail(duplicate_field(key, m.key_pos));
    // The name is matched at once, so with a repeated key an unknown first name is reported rather
    // than the repeat.
    VORN_TRY(found, variant_index(m.value, tags));
  }
  if (!found) return fail(missing_field(key, v.pos));
  return *found;
}

namespace {
Error too_deep() { return Error("recursion limit exceeded"); }

// `level` counts the containers open around `j`; a container that would be
// the kMaxDepth-th is refused, as the text reader refuses it.
template <class J>
Result<Value, Error> convert(const J& j, unsigned level) {
  Value v;
  // The outermost value has level 0, so the 127th nested container is at level 126 and passes (127
  // < 128), while the next gives 128 >= 128 and fails. Scalars are not counted.
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: v.kind = Kind::null; break;
    case nlohmann::json::value_t::boolean: v.kind = Kind::boolean; v.boolean = j.template get<bool>(); break;
    // A tree built in memory can hold 5 as a signed integer; `set_signed` stores it as
    // unsigned_integer, as if it had been read from text.
    case nlohmann::json::value_t::number_integer: v.set_signed(j.template get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned:
      v.kind = Kind::unsigned_integer;
      v.unsigned_integer = j.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float: v.kind = Kind::floating; v.floating = j.template get<double>(); break;
    case nlohmann::json::value_t::string: v.kind = Kind::string; v.string = j.template get<std::string>(); break;
    // The bytes are not carried over: a binary value becomes an array with no items.
    case nlohmann::json::value_t::binary: v.kind = Kind::array; break;
    case nlohmann::json::value_t::array:
      if (level + 1 >= kMaxDepth) return fail(too_deep());
      v.kind = Kind::array;
      v.items.reserve(j.size());
      for (const auto& item : j) {
        VORN_TRY(Value converted, convert(item, level + 1));
        v.items.push_back(std::move(converted));
      }
      break;
    case nlohmann::json::value_t::object:
      if (level + 1 >= kMaxDepth) return fail(too_deep());
      v.kind = Kind::object;
      v.members.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        VORN_TRY(Value converted, convert(it.value(), level + 1));
        v.members.push_back(Member{it.key(), {}, std::move(converted)});
      }
      break;
  }
  return v;
}
}  // namespace

Result<Value, Error> from_nlohmann(const nlohmann::json& j) { return convert(j, 0); }
Result<Value, Error> from_nlohmann(const nlohmann::ordered_json& j) { return convert(j, 0); }

// Recurses once per level without a bound of its own, so the depth of `v` must have been limited
// where it was made.
nlohmann::ordered_json to_ordered(const Value& v) {
  switch (v.kind) {
    case Kind::null: return nullptr;
    case Kind::boolean: return v.boolean;
    case Kind::integer: return v.integer;
    case Kind::unsigned_integer: return v.unsigned_integer;
    case Kind::floating: return v.floating;
    case Kind::string: return v.string;
    case Kind::array: {
      // Made as an array explicitly, so that one without items stays `[]` instead of null; the
      // same holds for `{}` below.
      auto a = nlohmann::ordered_json::array();
      for (const auto& item : v.items) a.push_back(to_ordered(item));
      return a;
    }
    case Kind::object: {
      auto o = nlohmann::ordered_json::object();
      // `{"a":1,"b":2,"a":3}` becomes `{"a":3,"b":2}`: the index adds a new key at the end and
      // finds an existing one in its place.
      for (const auto& m : v.members) o[m.key] = to_ordered(m.value);
      return o;
    }
  }
  return nullptr;
}

Result<std::string, Error> dump(const Json& j, Layout layout) {
  try {
    // The strict handler throws on invalid UTF-8, which the catch turns into an `Error`. Pretty
    // output indents by 2, -1 keeps everything on one line, and `false` writes non-ASCII
    // characters as they are.
    return layout == Layout::pretty ? j.dump(2, ' ', false, Json::error_handler_t::strict)
                                    : j.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(std::string("invalid UTF-8 in a string: ") + e.what()));
  }
}

}  // namespace vorn::json
