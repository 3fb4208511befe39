#include "plugin_host/metadata.hpp"

namespace vorn::plugins {

Result<PluginMetadata, json::Error> read_plugin_metadata(std::string_view text) {
  return json::from_text<PluginMetadata>(text);
}

json::Json metadata_to_value(const PluginMetadata& m) {
  // Only texts are written, and text read from JSON is valid UTF-8; a record
  // built in memory with broken text would still dump through `json::dump`'s
  // check, so writing the tree here cannot fail.
  return json::Codec<PluginMetadata>::write(m);
}

}  // namespace vorn::plugins
