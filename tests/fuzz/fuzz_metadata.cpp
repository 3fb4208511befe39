/*
 * Feeds fuzz text through the plugin metadata record's compact JSON round trip.
 */
#include "plugin_host/metadata.hpp"
#include "round_trip.hpp"

void fuzz::metadata_records(std::string_view text) {
  round_trip<vorn::plugins::PluginMetadata>(text, vorn::json::Layout::compact);
}
