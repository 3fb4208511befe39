#include "plugin_store/store_document_writer.hpp"

#include <string_view>

namespace vorn::plugins {

namespace {

// The places of the plugins and of the journal's entries in the pretty text
// of a document that has none: the line break and indentation make each one
// unique (a string holds no raw line break).
constexpr std::string_view kNoPlugins = "\n  \"plugins\": {}";
constexpr std::string_view kNoEntries = "\n    \"entries\": []";

// A value's pretty text as it stands `depth` levels deep: the same text as
// on its own, with the indentation after every line break deepened.
Result<std::string, json::Error> nested_pretty_text(const json::Json& value, int depth) {
  VORN_TRY(std::string text, json::dump(value, json::Layout::pretty));
  const std::string pad(static_cast<std::size_t>(2 * depth), ' ');
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    out.push_back(c);
    if (c == '\n') out += pad;
  }
  return out;
}

// The entry's text: the cached one while its value is unchanged.
template <typename Cached, typename T>
Result<const std::string*, json::Error> entry_text(Cached& cached, const T& value, int depth) {
  if (!cached.text.empty() && cached.value == value) return &cached.text;
  VORN_TRY(json::Json j, json::to_value(value));
  VORN_TRY(std::string text, nested_pretty_text(j, depth));
  cached.value = value;
  cached.text = std::move(text);
  return &cached.text;
}

bool replace_once(std::string& text, std::string_view placeholder, std::string_view with) {
  const auto at = text.find(placeholder);
  if (at == std::string::npos) return false;
  text.replace(at, placeholder.size(), with);
  return true;
}

}  // namespace

Result<std::string, json::Error> StoreDocumentWriter::write(const PluginStoreData& data) {
  // Everything but the plugins and the journal's entries, written whole.
  PluginStoreData rest;
  rest.safe_mode_active = data.safe_mode_active;
  rest.safe_mode_from_boot_crash = data.safe_mode_from_boot_crash;
  rest.boot_journal.boot_id = data.boot_journal.boot_id;
  rest.boot_journal.status = data.boot_journal.status;
  rest.boot_journal.host_phase = data.boot_journal.host_phase;
  rest.update_journal = data.update_journal;
  VORN_TRY(std::string text, json::to_text(rest, json::Layout::pretty));

  if (!data.plugins.empty()) {
    std::map<std::string, Written<ManagedPlugin>> kept;  // entries of removed plugins are dropped
    std::string plugins = "\n  \"plugins\": {";
    bool first = true;
    for (const auto& [id, plugin] : data.plugins) {
      VORN_TRY(std::string key, json::dump(json::Json(id)));
      auto node = plugins_.extract(id);
      Written<ManagedPlugin> cached = node.empty() ? Written<ManagedPlugin>{} : std::move(node.mapped());
      VORN_TRY(const std::string* entry, entry_text(cached, plugin, 2));
      plugins += first ? "\n    " : ",\n    ";
      plugins += key;
      plugins += ": ";
      plugins += *entry;
      first = false;
      kept.emplace_hint(kept.end(), id, std::move(cached));
    }
    plugins += "\n  }";
    plugins_ = std::move(kept);
    if (!replace_once(text, kNoPlugins, plugins)) return fail(json::Error("store document without its plugins"));
  } else {
    plugins_.clear();
  }

  const auto& entries = data.boot_journal.entries;
  journal_.resize(entries.size());
  if (!entries.empty()) {
    std::string list = "\n    \"entries\": [";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      VORN_TRY(const std::string* entry, entry_text(journal_[i], entries[i], 3));
      list += i == 0 ? "\n      " : ",\n      ";
      list += *entry;
    }
    list += "\n    ]";
    if (!replace_once(text, kNoEntries, list)) return fail(json::Error("store document without its journal"));
  }
  return text;
}

}  // namespace vorn::plugins
