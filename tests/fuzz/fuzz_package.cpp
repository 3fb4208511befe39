/*
 * Feeds one fuzz input through the read-write-read check for three plugin records, all in compact
 * layout.
 */
#include "plugin_store/manifest.hpp"
#include "round_trip.hpp"

void fuzz::package_records(std::string_view text) {
  using vorn::json::Layout;
  round_trip<vorn::plugins::PluginManifest>(text, Layout::compact);
  round_trip<vorn::plugins::SignatureInfo>(text, Layout::compact);
  round_trip<vorn::plugins::SurfaceActivationReport>(text, Layout::compact);
}
