#pragma once
// One download session's state as a download plugin reports it, and the
// payload of the "download:session_" events.
//
// Read strictly (keys exact, unknown keys skipped, a repeated key refused,
// the first missing required member in order reported). Written with all
// thirteen members in order, absent ones as null. "progressPercent" is an
// f32: the text form prints the shortest decimal that reads back as the same
// f32 (50 -> 50.0, 33.3 -> 33.3); the value form widens it to f64 first
// (33.3 -> 33.29999923706055); infinite or NaN is null in both.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <vorn/json/json.hpp>

namespace vorn::plugins {

enum class DownloadStatus { queued, verifying, downloading, paused, completed, failed };

inline constexpr json::EnumName<DownloadStatus> kDownloadStatusNames[] = {
    {DownloadStatus::queued, "queued"},          {DownloadStatus::verifying, "verifying"},
    {DownloadStatus::downloading, "downloading"}, {DownloadStatus::paused, "paused"},
    {DownloadStatus::completed, "completed"},    {DownloadStatus::failed, "failed"},
    {DownloadStatus::queued, "Queued"},          {DownloadStatus::verifying, "Verifying"},
    {DownloadStatus::downloading, "Downloading"}, {DownloadStatus::paused, "Paused"},
    {DownloadStatus::completed, "Completed"},    {DownloadStatus::failed, "Failed"},
};
constexpr auto json_enum_names(DownloadStatus) { return json::names(kDownloadStatusNames); }

struct DownloadInfo {
  std::string id;
  std::string plugin_id;
  std::string name;
  DownloadStatus status = DownloadStatus::queued;
  float progress_percent = 0;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t download_speed = 0;
  std::uint64_t average_download_speed = 0;
  std::uint64_t upload_speed = 0;
  std::optional<std::uint64_t> eta_seconds;
  std::int64_t created_at = 0;
  std::optional<json::Json> custom_data;

  bool operator==(const DownloadInfo&) const = default;

  static constexpr auto json_record() {
    using json::Emit;
    using json::field;
    using json::Presence;
    using S = DownloadInfo;
    return json::record<S>(
        "DownloadInfo", field("id", &S::id), field("pluginId", &S::plugin_id).named("plugin_id"),
        field("name", &S::name), field("status", &S::status),
        field("progressPercent", &S::progress_percent).named("progress_percent"),
        field("downloadedBytes", &S::downloaded_bytes).named("downloaded_bytes"),
        field("totalBytes", &S::total_bytes, Presence::optional, Emit::always).named("total_bytes"),
        field("downloadSpeed", &S::download_speed).named("download_speed"),
        field("averageDownloadSpeed", &S::average_download_speed, Presence::defaulted)
            .named("average_download_speed"),
        field("uploadSpeed", &S::upload_speed).named("upload_speed"),
        field("etaSeconds", &S::eta_seconds, Presence::optional, Emit::always).named("eta_seconds"),
        field("createdAt", &S::created_at).named("created_at"),
        field("customData", &S::custom_data, Presence::optional, Emit::always).named("custom_data"));
  }
};

/// Reads a report (one JSON object, white space around it only).
[[nodiscard]] Result<DownloadInfo, json::Error> read_download_info(std::string_view text);
/// The record as a JSON object tree (progress widened to f64).
[[nodiscard]] json::Json download_info_to_value(const DownloadInfo& info);
/// The record as compact JSON text (progress as the shortest f32 decimal,
/// as every f32 is written).
[[nodiscard]] Result<std::string, json::Error> download_info_to_text(const DownloadInfo& info);
/// The shortest decimal that reads back as `f`, with a fractional part for
/// whole values ("50.0"); "null" when not finite.
[[nodiscard]] std::string f32_json_text(float f);
/// {"sessionId", "pluginId", "info", "timestamp"} with the clock read once.
[[nodiscard]] json::Json download_update_payload(const DownloadInfo& info);

}  // namespace vorn::plugins
