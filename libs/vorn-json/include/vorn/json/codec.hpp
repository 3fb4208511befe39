#pragma once
// Typed reading and writing of JSON records.
//
// Declare a record once, with a field table:
//
//   struct BinaryInfo {
//     std::string name;
//     std::optional<std::string> entry_point;
//     static constexpr auto json_record() {
//       using namespace vorn::json;
//       return record<BinaryInfo>("BinaryInfo",
//           field("name", &BinaryInfo::name),                                // required, always written
//           field("entry_point", &BinaryInfo::entry_point, Presence::optional));
//     }
//   };
//   auto info = vorn::json::from_text<BinaryInfo>(text);     // Result<BinaryInfo, Error>
//   auto same = vorn::json::from_value<BinaryInfo>(args);   // from an nlohmann::json argument
//   auto out  = vorn::json::to_text(*info, Layout::pretty); // Result<std::string, Error>
//
// Reading rules: keys in any order; unknown keys skipped; a field key given
// twice is "duplicate field `k`"; the first missing required field in table
// order is "missing field `k`"; wrong JSON kinds are "invalid type: ...".
// Presence::optional and Presence::defaulted fields take the value of a
// default-constructed record when missing (std::optional members: none; use
// member initialisers for other defaults); null reads as none only for
// std::optional members. A record is also read from a JSON array holding its
// fields in table order; the array may end before trailing
// Presence::defaulted fields (among them the "omitted when absent" and
// "omitted when empty" ones: defaulted + Emit::skip_if_absent/skip_if_empty),
// while Presence::optional fields must be there as elements, null allowed
// ("invalid length N, expected struct X with M elements").
// `.alias("k")` adds a read-only second key (both given: duplicate field).
// `.positional_sequence()` on the record: a short array names the position
// of the first missing field, and a long one is "trailing characters".
//
// Writing: table order; Emit::always writes an absent optional as null,
// Emit::skip_if_absent leaves it out, Emit::skip_if_empty leaves out an empty
// list, Emit::never never writes (read-only fields).
//
// Enumerations without data: declare beside the enum, found by ADL,
//   constexpr auto json_enum_names(Color) { return vorn::json::names<Color>(kColorNames); }
// with `inline constexpr vorn::json::EnumName<Color> kColorNames[] = {{Color::red, "red"}, ...};`
// (a third text, {Color::red, "red", "Red"}, is the value's debug name).
// `.read_with(read_enum_or_map<Color>)` also takes the map form {"red": null}.
// Enumerations with data (tagged objects): write a Codec<T> specialisation
// using `read_tag` below; the payload is then read as a record from the same
// object (the tag key is just an unknown key for it).
//
// Maps (std::map / std::unordered_map with text keys): a repeated key is no
// error, the later entry wins. nlohmann::ordered_json members hold any JSON
// as read, member order kept.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vorn/base/result.hpp>
#include <vorn/base/utf8.hpp>
#include <vorn/json/parse.hpp>
#include <vorn/json/value.hpp>

namespace vorn::json {

using Json = nlohmann::ordered_json;

/// Thrown only inside the writer (a value that cannot be written, such as a
/// path that is not UTF-8); `to_value`/`to_text` turn it into an Error.
struct WriteError {
  std::string message;
};

template <class T, class Enable = void>
struct Codec;  // static Result<void, Error> read(const Value&, T&); static Json write(const T&);

// ---------------------------------------------------------------- primitives

template <>
struct Codec<bool> {
  static Result<void, Error> read(const Value& v, bool& out) {
    if (v.kind != Kind::boolean) return fail(invalid_type(v, "a boolean"));
    out = v.boolean;
    return {};
  }
  static Json write(bool b) { return Json(b); }
};

template <>
struct Codec<std::string> {
  static Result<void, Error> read(const Value& v, std::string& out) {
    if (v.kind != Kind::string) return fail(invalid_type(v, "a string"));
    out = v.string;
    return {};
  }
  static Json write(const std::string& s) { return Json(s); }
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}
}  // namespace detail

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static Result<void, Error> read(const Value& v, I& out) {
    constexpr auto name = detail::int_name<I>();
    if (v.kind == Kind::unsigned_integer) {
      if (v.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return fail(invalid_value(v, name));
      out = static_cast<I>(v.unsigned_integer);
      return {};
    }
    if (v.kind == Kind::integer) {
      if constexpr (std::is_unsigned_v<I>) {
        return fail(invalid_value(v, name));
      } else {
        if (v.integer < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
          return fail(invalid_value(v, name));
        out = static_cast<I>(v.integer);
        return {};
      }
    }
    return fail(invalid_type(v, name));
  }
  static Json write(I i) { return Json(i); }
};

template <class F>
  requires std::is_floating_point_v<F>
struct Codec<F> {
  static Result<void, Error> read(const Value& v, F& out) {
    switch (v.kind) {
      case Kind::floating:
        if constexpr (std::is_same_v<F, float>) {
          // Beyond the f32 range a cast is undefined: the nearest finite f32.
          constexpr double kMax = std::numeric_limits<float>::max();
          out = static_cast<float>(v.floating > kMax ? kMax : v.floating < -kMax ? -kMax : v.floating);
        } else {
          out = v.floating;
        }
        return {};
      case Kind::integer: out = static_cast<F>(v.integer); return {};
      case Kind::unsigned_integer: out = static_cast<F>(v.unsigned_integer); return {};
      default: return fail(invalid_type(v, std::is_same_v<F, float> ? "f32" : "f64"));
    }
  }
  // Infinite and NaN values are written as null; a float as its own
  // shortest text (0.1f as 0.1), not that of its widening to double.
  static Json write(F f) {
    if (!std::isfinite(f)) return Json(nullptr);
    if constexpr (std::is_same_v<F, float>) return Json(shortest_widening(f));
    else return Json(static_cast<double>(f));
  }
};

template <>
struct Codec<std::filesystem::path> {
  static Result<void, Error> read(const Value& v, std::filesystem::path& out) {
    if (v.kind != Kind::string) return fail(invalid_type(v, "path string"));
    out = std::filesystem::path(v.string);
    return {};
  }
  static Json write(const std::filesystem::path& p) {
    if (!::vorn::utf8::is_valid(p.native())) throw WriteError{"path contains invalid UTF-8 characters"};
    return Json(p.native());
  }
};

template <>
struct Codec<Json> {
  static Result<void, Error> read(const Value& v, Json& out) {
    out = to_ordered(v);
    return {};
  }
  static Json write(const Json& j) { return j; }
};

template <>
struct Codec<nlohmann::json> {
  static Result<void, Error> read(const Value& v, nlohmann::json& out) {
    out = nlohmann::json(to_ordered(v));
    return {};
  }
  static Json write(const nlohmann::json& j) { return Json(j); }
};

// ---------------------------------------------------------------- containers

template <class T>
struct Codec<std::optional<T>> {
  static Result<void, Error> read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    VORN_TRY_VOID(Codec<T>::read(v, inner));
    out = std::move(inner);
    return {};
  }
  static Json write(const std::optional<T>& o) { return o ? Codec<T>::write(*o) : Json(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<void, Error> read(const Value& v, std::vector<T>& out) {
    if (v.kind != Kind::array) return fail(invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
      T t{};
      VORN_TRY_VOID(Codec<T>::read(item, t));
      out.push_back(std::move(t));
    }
    return {};
  }
  static Json write(const std::vector<T>& xs) {
    Json a = Json::array();
    a.get_ref<Json::array_t&>().reserve(xs.size());
    for (const auto& x : xs) a.push_back(Codec<T>::write(x));
    return a;
  }
};

namespace detail {
template <class M>
struct MapCodec {
  using T = typename M::mapped_type;
  static Result<void, Error> read(const Value& v, M& out) {
    if (v.kind != Kind::object) return fail(invalid_type(v, "a map"));
    out.clear();
    for (const auto& m : v.members) {
      T t{};
      VORN_TRY_VOID(Codec<T>::read(m.value, t));
      out.insert_or_assign(m.key, std::move(t));  // a repeated key: the later entry wins
    }
    return {};
  }
  static Json write(const M& map) {
    Json o = Json::object();
    for (const auto& [k, x] : map) o[k] = Codec<T>::write(x);
    return o;
  }
};
}  // namespace detail

template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> : detail::MapCodec<std::map<std::string, T, C, A>> {};
template <class T, class H, class E, class A>
struct Codec<std::unordered_map<std::string, T, H, E, A>>
    : detail::MapCodec<std::unordered_map<std::string, T, H, E, A>> {};

// ---------------------------------------------------------------- enumerations

template <class E>
struct EnumName {
  E value;
  std::string_view text;
  std::string_view debug = {};  // the debug name; the text when empty
};

template <class E>
struct EnumNames {
  std::span<const EnumName<E>> items;
};

template <class E, std::size_t N>
constexpr EnumNames<E> names(const EnumName<E> (&items)[N]) {
  return EnumNames<E>{std::span<const EnumName<E>>(items, N)};
}

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) { json_enum_names(e); };

/// The JSON text of an enumeration value ("" for a value without a name).
template <NamedEnum E>
constexpr std::string_view enum_text(E e) {
  for (const auto& n : json_enum_names(E{}).items)
    if (n.value == e) return n.text;
  return {};
}

/// The enumeration value of a JSON text, if it names one.
template <NamedEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  for (const auto& n : json_enum_names(E{}).items)
    if (n.text == text) return n.value;
  return std::nullopt;
}

template <NamedEnum E>
std::vector<std::string_view> enum_texts() {
  std::vector<std::string_view> out;
  for (const auto& n : json_enum_names(E{}).items) out.push_back(n.text);
  return out;
}

/// The debug name of an enumeration value (its JSON text when it has none).
template <NamedEnum E>
constexpr std::string_view enum_debug_name(E e) {
  for (const auto& n : json_enum_names(E{}).items)
    if (n.value == e) return n.debug.empty() ? n.text : n.debug;
  return {};
}

template <NamedEnum E>
struct Codec<E> {
  static Result<void, Error> read(const Value& v, E& out) {
    if (v.kind != Kind::string) return fail(invalid_type(v, "variant identifier"));
    if (auto e = enum_from_text<E>(v.string)) {
      out = *e;
      return {};
    }
    return fail(unknown_variant(v.string, enum_texts<E>(), v.pos));
  }
  static Json write(E e) { return Json(std::string(enum_text(e))); }
};

/// Reading rule for a data-less enumeration that also takes the map form
/// {"name": null}: a string or the single key must name a value ("unknown
/// variant" otherwise); a map with no or several members is "invalid value:
/// map, expected map with a single key"; a member value other than null
/// "invalid type: ..., expected unit"; anything else "invalid type: ...,
/// expected string or map". Use with `FieldDef::read_with`.
template <NamedEnum E>
Result<void, Error> read_enum_or_map(const Value& v, E& out) {
  if (v.kind == Kind::object) {
    if (v.members.size() != 1) return fail(invalid_value(v, "map with a single key"));
    const Member& m = v.members.front();
    auto e = enum_from_text<E>(m.key);
    if (!e) return fail(unknown_variant(m.key, enum_texts<E>(), m.key_pos));
    if (!m.value.is_null()) return fail(invalid_type(m.value, "unit"));
    out = *e;
    return {};
  }
  if (v.kind != Kind::string) return fail(invalid_type(v, "string or map"));
  return Codec<E>::read(v, out);
}

/// The index in `tags` of the variant `name` names: a name that is not text
/// is "invalid type: ..., expected variant identifier", one not in `tags`
/// "unknown variant `x`, expected one of ..." (all positioned at `name`).
[[nodiscard]] Result<std::size_t, Error> variant_index(const Value& name, std::span<const std::string_view> tags);

/// For tagged enumerations with a known tag list: goes through the members
/// of the object `v` in order; the first tag member (`key`) that is not text
/// or names no tag fails at once (as `variant_index`), a second one is
/// "duplicate field", none "missing field"; a value that is not an object is
/// "invalid type: ..., expected `what`". Returns the tag's index in `tags`.
[[nodiscard]] Result<std::size_t, Error> read_tag(const Value& v, std::string_view key, std::string_view what,
                                                  std::span<const std::string_view> tags);

/// For tagged enumerations: finds the tag member `key` anywhere in the
/// object `v` (a value that is not an object: invalid type expecting
/// `what`), refusing a repeated or missing tag and a tag that is not text,
/// and returns the tag's value.
[[nodiscard]] Result<const Value*, Error> read_tag(const Value& v, std::string_view key,
                                                   std::string_view what);

// ---------------------------------------------------------------- records

enum class Presence : std::uint8_t { required, optional, defaulted };
enum class Emit : std::uint8_t { always, skip_if_absent, skip_if_empty, never };

template <class T, class M>
struct FieldDef {
  using Owner = T;
  using Member = M;
  using Reader = Result<void, Error> (*)(const Value&, M&);
  std::string_view key;
  M T::*member;
  Presence presence = Presence::required;
  Emit emit = Emit::always;
  std::string_view alias_key = {};
  Reader reader = nullptr;
  std::string_view field_name = {};  // the in-memory name, for debug text; the key when empty

  [[nodiscard]] constexpr std::string_view name() const { return field_name.empty() ? key : field_name; }
  /// The in-memory field name when it differs from the JSON key ("export_name" for "exportName").
  constexpr FieldDef named(std::string_view n) const {
    FieldDef f = *this;
    f.field_name = n;
    return f;
  }

  /// A second key accepted when reading (never written).
  constexpr FieldDef alias(std::string_view k) const {
    FieldDef f = *this;
    f.alias_key = k;
    return f;
  }
  /// A reading rule of its own for this field (lenient forms).
  constexpr FieldDef read_with(Reader r) const {
    FieldDef f = *this;
    f.reader = r;
    return f;
  }
};

template <class T, class M>
constexpr FieldDef<T, M> field(std::string_view key, M T::*member, Presence presence = Presence::required,
                               Emit emit = Emit::always) {
  return FieldDef<T, M>{key, member, presence, emit};
}

template <class T, class... F>
struct RecordDef {
  std::string_view name;
  std::tuple<F...> fields;
  bool array_form = true;
  bool positional = false;
  /// Refuses the array form for this record.
  constexpr RecordDef objects_only() const {
    RecordDef r = *this;
    r.array_form = false;
    return r;
  }
  /// Array form by field position: an array ending before a field that must
  /// be there names that field's position (not the element count), and an
  /// element past the last field is "trailing characters".
  constexpr RecordDef positional_sequence() const {
    RecordDef r = *this;
    r.positional = true;
    return r;
  }
};

template <class T, class... F>
constexpr RecordDef<T, F...> record(std::string_view name, F... fields) {
  return RecordDef<T, F...>{name, std::tuple<F...>(fields...)};
}

/// Non-intrusive form, for types declared elsewhere:
///   template <> struct vorn::json::RecordOf<X> { static constexpr auto def() { return record<X>(...); } };
template <class T>
struct RecordOf;

template <class T>
concept JsonRecord = requires { T::json_record(); } || requires { RecordOf<T>::def(); };

template <JsonRecord T>
constexpr auto record_def() {
  if constexpr (requires { T::json_record(); }) return T::json_record();
  else return RecordOf<T>::def();
}

namespace detail {

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

template <class F>
Result<void, Error> read_field(const F& f, const Value& v, typename F::Owner& out) {
  auto& slot = out.*(f.member);
  if (f.reader) return f.reader(v, slot);
  return Codec<typename F::Member>::read(v, slot);
}

template <class F>
void write_field(const F& f, const typename F::Owner& in, Json& obj) {
  const auto& x = in.*(f.member);
  if (f.emit == Emit::never) return;
  if constexpr (is_optional<typename F::Member>::value) {
    if (f.emit == Emit::skip_if_absent && !x) return;
  }
  if constexpr (requires { x.empty(); }) {
    if (f.emit == Emit::skip_if_empty && x.empty()) return;
  }
  // A record's keys are distinct: append instead of looking the key up.
  obj.get_ref<Json::object_t&>().emplace_back(std::string(f.key), Codec<typename F::Member>::write(x));
}

inline std::string with_elements(std::string_view what, std::size_t n) {
  return fmt::format("{} with {} element{}", what, n, n == 1 ? "" : "s");
}

}  // namespace detail

template <JsonRecord T>
struct Codec<T> {
  static Result<void, Error> read(const Value& v, T& out) {
    static constexpr auto def = record_def<T>();
    constexpr std::size_t n = std::tuple_size_v<decltype(def.fields)>;
    const std::string what = fmt::format("struct {}", def.name);

    if (v.kind == Kind::object) {
      std::array<bool, n> seen{};
      for (const auto& m : v.members) {
        Result<void, Error> r;
        bool handled = false;
        std::size_t index = 0;
        std::apply(
            [&](const auto&... f) {
              (
                  [&] {
                    const std::size_t i = index++;
                    if (handled || (m.key != f.key && (f.alias_key.empty() || m.key != f.alias_key))) return;
                    handled = true;
                    if (seen[i]) {
                      r = fail(duplicate_field(f.key, m.key_pos));
                      return;
                    }
                    seen[i] = true;
                    r = detail::read_field(f, m.value, out);
                  }(),
                  ...);
            },
            def.fields);
        if (!r) return r;
      }
      Result<void, Error> r;
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  const std::size_t i = index++;
                  if (r && !seen[i] && f.presence == Presence::required) r = fail(missing_field(f.key, v.pos));
                }(),
                ...);
          },
          def.fields);
      return r;
    }

    if (v.kind == Kind::array && def.array_form) {
      const std::size_t count = v.items.size();
      Result<void, Error> r;
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  const std::size_t i = index++;
                  if (!r) return;
                  if (i < count) {
                    r = detail::read_field(f, v.items[i], out);
                  } else if (f.presence != Presence::defaulted) {
                    r = fail(invalid_length(def.positional ? i : count, detail::with_elements(what, n), v.pos));
                  }
                }(),
                ...);
          },
          def.fields);
      if (!r) return r;
      if (count > n && def.positional) return fail(Error("trailing characters", v.items[n].pos));
      if (count > n)
        return fail(invalid_length(count, fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s"), v.pos));
      return {};
    }

    return fail(invalid_type(v, what));
  }

  static Json write(const T& in) {
    static constexpr auto def = record_def<T>();
    Json obj = Json::object();
    std::apply([&](const auto&... f) { (detail::write_field(f, in, obj), ...); }, def.fields);
    return obj;
  }
};

// ---------------------------------------------------------------- entry points

enum class Layout : std::uint8_t {
  compact,  // no white space
  pretty,   // two-space indent, ": ", no trailing newline
};

/// Reads a T from a parsed value.
template <class T>
[[nodiscard]] Result<T, Error> read(const Value& v) {
  T out{};
  VORN_TRY_VOID(Codec<T>::read(v, out));
  return out;
}

/// Reads a T from a value held apart from its text (a payload buffered
/// before conversion): errors carry no position.
template <class T>
[[nodiscard]] Result<T, Error> read_buffered(const Value& v) {
  T out{};
  if (auto r = Codec<T>::read(v, out); !r) return fail(r.error().unplaced());
  return out;
}

/// Reads a T from the whole text (one value, white space around it only).
template <class T>
[[nodiscard]] Result<T, Error> from_text(std::string_view text, ParseOptions options = {}) {
  VORN_TRY(Value v, parse(text, options));
  return read<T>(v);
}

/// Reads a T from an already-parsed JSON value (command arguments).
template <class T>
[[nodiscard]] Result<T, Error> from_value(const nlohmann::json& j) {
  VORN_TRY(Value v, from_nlohmann(j));
  return read<T>(v);
}
template <class T>
[[nodiscard]] Result<T, Error> from_value(const nlohmann::ordered_json& j) {
  VORN_TRY(Value v, from_nlohmann(j));
  return read<T>(v);
}

/// Writes a T as a member-ordered JSON tree.
template <class T>
[[nodiscard]] Result<Json, Error> to_value(const T& x) {
  try {
    return Codec<T>::write(x);
  } catch (const WriteError& e) {
    return fail(Error(e.message));
  }
}

/// Dumps a tree as text; UTF-8 is written as is (not escaped); invalid
/// UTF-8 in a string is an error.
[[nodiscard]] Result<std::string, Error> dump(const Json& j, Layout layout = Layout::compact);

/// Writes a T as JSON text.
template <class T>
[[nodiscard]] Result<std::string, Error> to_text(const T& x, Layout layout = Layout::compact) {
  VORN_TRY(Json j, to_value(x));
  return dump(j, layout);
}

}  // namespace vorn::json
