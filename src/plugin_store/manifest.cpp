/*
 * Turns the dependency forms a manifest may hold into a plain list of ids, and writes a manifest
 * as compact text. PluginManifest's field list names the reader through read_with.
 */
#include "plugin_store/manifest.hpp"

#include <set>

namespace vorn::plugins {

Result<void, json::Error> read_manifest_dependencies(const json::Value& v, std::vector<std::string>& out) {
  out.clear();
  if (v.is_array()) {
    for (const auto& item : v.items)
      if (item.is_string()) out.push_back(item.string);
  } else if (v.is_object()) {
    const json::Value* required = nullptr;
    for (const auto& m : v.members)
      if (m.key == "required") required = &m.value;  // a repeated key: the later one, as a map reads it
    if (required && required->is_object()) {
      // The set sorts the keys and drops repeats: b, a, b gives a, b.
      std::set<std::string> keys;
      for (const auto& m : required->members) keys.insert(m.key);
      out.assign(keys.begin(), keys.end());
    }
  }
  return {};
}

Result<std::string, json::Error> write_manifest(const PluginManifest& m) {
  return json::to_text(m, json::Layout::compact);
}

}  // namespace vorn::plugins
