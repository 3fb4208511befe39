/*
 * Converts download reports between JSON text, a JSON tree and the event payload, with the
 * record's field table driving both directions. The payload embeds the tree form, so events carry
 * the widened percentage while stored text carries the short one.
 */
#include "downloads/download_info.hpp"

#include <chrono>
#include <cmath>

namespace vorn::plugins {

Result<DownloadInfo, json::Error> read_download_info(std::string_view text) {
  VORN_TRY(json::Value v, json::parse(text));
  // Valid JSON such as [] or 5 gets past the parser, so the shape is refused here with an error
  // that names the record.
  if (!v.is_object()) return fail(json::invalid_type(v, "struct DownloadInfo"));
  return json::read<DownloadInfo>(v);
}

json::Json download_info_to_value(const DownloadInfo& info) {
  auto v = json::to_value(info);
  // Writing fails only for texts that are not UTF-8, which reading refuses.
  if (!v) return json::Json(nullptr);
  // The tree form carries the percentage widened to f64, digits and all.
  if (std::isfinite(info.progress_percent)) (*v)["progressPercent"] = static_cast<double>(info.progress_percent);
  return std::move(*v);
}

std::string f32_json_text(float f) { return std::isfinite(f) ? json::float_text(f) : "null"; }

Result<std::string, json::Error> download_info_to_text(const DownloadInfo& info) { return json::to_text(info); }

json::Json download_update_payload(const DownloadInfo& info) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  json::Json payload = json::Json::object();
  payload["sessionId"] = info.id;
  payload["pluginId"] = info.plugin_id;
  payload["info"] = download_info_to_value(info);
  // Whole seconds, cut toward zero: 1.9 s after the epoch gives 1. A clock set before the epoch
  // gives 0, never a negative number.
  payload["timestamp"] = seconds < 0 ? std::int64_t{0} : static_cast<std::int64_t>(seconds);
  return payload;
}

}  // namespace vorn::plugins
