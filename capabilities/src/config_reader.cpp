/*
 * Checks configuration JSON strictly and turns it into typed values. parse_object_file yields the
 * top-level object; a caller then uses only_members to refuse unexpected names and picks out
 * values with the member readers. Failures come back as text that starts with the file path or the
 * caller's `where`, so errors in nested objects can be told apart. Nothing is kept between calls.
 */
#include "config_reader.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vorn::capabilities::detail {

Result<nlohmann::json, std::string> parse_object_file(const ConfigFile& file) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(file.text);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("{}: {}", file.path, e.what()));
  }
  if (!doc.is_object()) return fail(fmt::format("{}: expected a JSON object", file.path));
  return doc;
}

Result<void, std::string> only_members(const nlohmann::json& object,
                                       std::initializer_list<std::string_view> known,
                                       std::string_view where) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end())
      return fail(fmt::format("{}: unknown member \"{}\"", where, key));
  }
  return {};
}

Result<std::string, std::string> string_member(const nlohmann::json& object, std::string_view key,
                                               std::string_view where,
                                               std::optional<std::string> fallback) {
  // The fallback covers only an absent member: one that is present as null or a number is an error
  // even when a fallback is given.
  auto it = object.find(key);
  if (it == object.end()) {
    if (fallback) return *fallback;
    return fail(fmt::format("{}: missing member \"{}\"", where, key));
  }
  if (!it->is_string()) return fail(fmt::format("{}: \"{}\" must be a string", where, key));
  return it->get<std::string>();
}

Result<std::vector<std::string>, std::string> string_list_member(const nlohmann::json& object,
                                                                 std::string_view key,
                                                                 std::string_view where) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end()) return out;
  if (!it->is_array()) return fail(fmt::format("{}: \"{}\" must be a list", where, key));
  for (const auto& item : *it) {
    if (!item.is_string())
      return fail(fmt::format("{}: \"{}\" must hold only strings", where, key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::optional<std::vector<nlohmann::json>>, std::string> scope_list_member(
    const nlohmann::json& object, std::string_view key, std::string_view where) {
  auto it = object.find(key);
  // Absent and empty differ: no member gives nullopt, while `[]` gives an engaged optional holding
  // an empty list.
  if (it == object.end()) return std::optional<std::vector<nlohmann::json>>{};
  if (!it->is_array()) return fail(fmt::format("{}: \"{}\" must be a list", where, key));
  std::vector<nlohmann::json> out;
  for (const auto& item : *it) {
    // An object without members passes; a non-object skips the inner loop and is refused below.
    bool strings_only = item.is_object();
    if (strings_only) {
      for (const auto& [k, v] : item.items()) strings_only = strings_only && v.is_string();
    }
    if (!strings_only)
      return fail(fmt::format("{}: \"{}\" must hold objects of strings", where, key));
    out.push_back(item);
  }
  return std::optional<std::vector<nlohmann::json>>(std::move(out));
}

// The path must name something below `dir`. With "permissions", "permissions/a.json" passes,
// "permissions/" fails on size (12 is not above 12) and "permissionsx/a" fails on the slash. The
// size test goes first to keep the index in bounds.
bool starts_with_dir(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace vorn::capabilities::detail
