/*
 * Routes a queue request to the plugin code that understands it, through two constant tables
 * searched front to back. Building an item needs a row that matches both plugin id and command,
 * while reading a download id from a reply is keyed by the plugin alone. A new plugin therefore
 * needs its rows in both tables, and nothing here checks that they agree.
 */
#include "downloads/queue/adapters/adapters.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "downloads/queue/adapters/quillrun.hpp"

namespace vorn::download_queue {

namespace {

using Builder = QueueItem (*)(nlohmann::ordered_json args);

struct BuilderEntry {
  std::string_view plugin_id;
  std::string_view command;
  Builder build;
};

struct ExtractorEntry {
  std::string_view plugin_id;
  SubmittedIdExtractor extract;
};

// Both keys compare byte for byte.
constexpr BuilderEntry kBuilders[] = {
    {quillrun::kPluginId, "create_from_url", &quillrun::create_from_url},
    {quillrun::kPluginId, "create_from_base64_file", &quillrun::create_from_base64_file},
};
constexpr ExtractorEntry kExtractors[] = {
    {quillrun::kPluginId, &quillrun::submitted_download_id},
};

}  // namespace

Result<QueueItem> build_queue_submission(std::string_view plugin_id, std::string_view command,
                                         nlohmann::ordered_json args) {
  for (const auto& b : kBuilders)
    if (b.plugin_id == plugin_id && b.command == command) return b.build(std::move(args));
  return fail(fmt::format("No download queue adapter registered for plugin '{}' command '{}'", plugin_id, command));
}

std::optional<SubmittedIdExtractor> find_queue_adapter(std::string_view plugin_id) {
  for (const auto& e : kExtractors)
    if (e.plugin_id == plugin_id) return e.extract;
  return std::nullopt;
}

std::vector<std::string> list_queue_adapters() {
  std::vector<std::string> ids;
  for (const auto& b : kBuilders) ids.emplace_back(b.plugin_id);
  std::sort(ids.begin(), ids.end());
  // std::unique drops only neighbouring repeats, so the sort must come first; the two quillrun
  // rows then collapse into one id.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace vorn::download_queue
