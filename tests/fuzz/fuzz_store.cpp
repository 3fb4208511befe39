#include "plugin_store/store_document.hpp"
#include "round_trip.hpp"
#include "vorn/base/utf8.hpp"

void fuzz::store_records(std::string_view text) {
  // The store reader refuses text that is not UTF-8 before parsing.
  if (vorn::utf8::is_valid(text)) round_trip<vorn::plugins::PluginStoreData>(text, vorn::json::Layout::pretty);
}
