#include <vorn/json/codec.hpp>
#include <vorn/json/value.hpp>

#include <fmt/format.h>

namespace vorn::json {

std::string Error::text() const {
  if (!pos_.known()) return message_;
  return fmt::format("{} at line {} column {}", message_, pos_.line, pos_.column);
}

namespace {
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return fmt::format("boolean `{}`", v.boolean);
    case Kind::integer: return fmt::format("integer `{}`", v.integer);
    case Kind::unsigned_integer: return fmt::format("integer `{}`", v.unsigned_integer);
    case Kind::floating: return fmt::format("floating point `{}`", float_text(v.floating));
    case Kind::string: return fmt::format("string {}", nlohmann::json(v.string).dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace));
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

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
  return Error(fmt::format("unknown variant `{}`, expected {}{}", given, allowed.size() == 1 ? "" : "one of ", list),
               pos);
}

Result<const Value*, Error> read_tag(const Value& v, std::string_view key, std::string_view what) {
  if (v.kind != Kind::object) return fail(invalid_type(v, what));
  const Value* tag = nullptr;
  for (const auto& m : v.members) {
    if (m.key != key) continue;
    if (tag) return fail(duplicate_field(key, m.key_pos));
    if (m.value.kind != Kind::string) return fail(invalid_type(m.value, "variant identifier"));
    tag = &m.value;
  }
  if (!tag) return fail(missing_field(key, v.pos));
  return tag;
}

namespace {
template <class J>
Value convert(const J& j) {
  Value v;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: v.kind = Kind::null; break;
    case nlohmann::json::value_t::boolean: v.kind = Kind::boolean; v.boolean = j.template get<bool>(); break;
    case nlohmann::json::value_t::number_integer: v.set_signed(j.template get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned:
      v.kind = Kind::unsigned_integer;
      v.unsigned_integer = j.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float: v.kind = Kind::floating; v.floating = j.template get<double>(); break;
    case nlohmann::json::value_t::string: v.kind = Kind::string; v.string = j.template get<std::string>(); break;
    case nlohmann::json::value_t::binary: v.kind = Kind::array; break;
    case nlohmann::json::value_t::array:
      v.kind = Kind::array;
      for (const auto& item : j) v.items.push_back(convert(item));
      break;
    case nlohmann::json::value_t::object:
      v.kind = Kind::object;
      for (auto it = j.begin(); it != j.end(); ++it) v.members.push_back(Member{it.key(), {}, convert(it.value())});
      break;
  }
  return v;
}
}  // namespace

Value from_nlohmann(const nlohmann::json& j) { return convert(j); }
Value from_nlohmann(const nlohmann::ordered_json& j) { return convert(j); }

nlohmann::ordered_json to_ordered(const Value& v) {
  switch (v.kind) {
    case Kind::null: return nullptr;
    case Kind::boolean: return v.boolean;
    case Kind::integer: return v.integer;
    case Kind::unsigned_integer: return v.unsigned_integer;
    case Kind::floating: return v.floating;
    case Kind::string: return v.string;
    case Kind::array: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& item : v.items) a.push_back(to_ordered(item));
      return a;
    }
    case Kind::object: {
      auto o = nlohmann::ordered_json::object();
      for (const auto& m : v.members) o[m.key] = to_ordered(m.value);
      return o;
    }
  }
  return nullptr;
}

Result<std::string, Error> dump(const Json& j, Layout layout) {
  try {
    return layout == Layout::pretty ? j.dump(2, ' ', false, Json::error_handler_t::strict)
                                    : j.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(std::string("invalid UTF-8 in a string: ") + e.what()));
  }
}

}  // namespace vorn::json
