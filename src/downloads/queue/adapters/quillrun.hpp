#pragma once
// The adapter of the "quillrun" download plugin: its commands
// "create_from_url" and "create_from_base64_file" as queue items, and the
// id of the started download from the plugin's reply.

#include <optional>
#include <string>
#include <string_view>

#include "downloads/queue/queue_item.hpp"

namespace vorn::download_queue::quillrun {

inline constexpr std::string_view kPluginId = "quillrun";
inline constexpr int kMaxAttempts = 8;

/// `metadata` is the value of opts.content_metadata, or null when absent.
[[nodiscard]] std::string dedupe_key(const nlohmann::ordered_json* metadata, std::string_view source);
[[nodiscard]] std::string display_name(const nlohmann::ordered_json* metadata, std::string_view fallback);
/// {"content": metadata} when present (null included), else null.
[[nodiscard]] nlohmann::ordered_json custom_data(const nlohmann::ordered_json* metadata);

[[nodiscard]] QueueItem create_from_url(nlohmann::ordered_json args);
[[nodiscard]] QueueItem create_from_base64_file(nlohmann::ordered_json args);

/// "quillrun:" + details.info_hash of the reply, when that is text.
[[nodiscard]] std::optional<std::string> submitted_download_id(const nlohmann::ordered_json& reply);

}  // namespace vorn::download_queue::quillrun
