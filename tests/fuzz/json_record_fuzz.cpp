// Fuzz target for the strict JSON layer and the record readers (the plugin
// store document as PluginStore::open reads it, package records, plugin
// metadata, the media server's events and records, the playback queue's
// snapshot and events), the page bridge's tree reader with its conversion and
// the GraphQL response reader.

#include <cstdint>
#include <string_view>

#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = vorn::json::parse_ordered(text)) (void)vorn::json::dump(*v, vorn::json::Layout::pretty);
  fuzz::store_records(text);
  fuzz::package_records(text);
  fuzz::metadata_records(text);
  fuzz::server_event_records(text);
  fuzz::playback_queue_records(text);
  fuzz::outside_json(text);
  fuzz::outside_text(text);
  return 0;
}
