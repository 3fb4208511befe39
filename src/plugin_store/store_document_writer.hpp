#pragma once
// The "registry.json" text, written again after every change without
// serialising what did not change.
//
// The start saves the store after each boot-journal step, and every save
// writes the whole document: serialised from scratch each time, N plugins
// cost N saves of N entries each. The writer keeps the text of every plugin
// entry and journal entry it wrote with the value it was written from, and
// serialises afresh only the entries whose value differs (and the small rest
// of the document). The text is byte for byte what `write_store_document`
// writes.
//
// Threads: one owner at a time (the store, under the store's mutex).

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <vorn/base/result.hpp>
#include <vorn/json/json.hpp>

#include "plugin_store/store_document.hpp"

namespace vorn::plugins {

class StoreDocumentWriter {
 public:
  /// The same text, or the same error, as write_store_document(data).
  [[nodiscard]] Result<std::string, json::Error> write(const PluginStoreData& data);

 private:
  /// An entry's value and its text as it stands inside the document.
  template <typename T>
  struct Written {
    T value;
    std::string text;
  };
  std::map<std::string, Written<ManagedPlugin>> plugins_;
  std::vector<Written<PluginJournalEntry>> journal_;
};

}  // namespace vorn::plugins
