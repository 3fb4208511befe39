#pragma once
// The media server's event stream vocabulary: one `ServerEvent` per text
// message, a JSON object tagged by "type" (the tag may stand anywhere in the
// object; an array form ["tag", members...] is read too).
//
//   auto ev = deserialize_server_event(text);   // Result<ServerEvent, std::string>
//   std::string out = serialize_server_event(*ev);  // {"type":"...",...} compact
//
// Reading is pure and keeps no state: any thread may call it. Errors about
// the message as a whole (syntax, trailing characters, nesting, the tag)
// end with " at line L column C"; errors in the payload carry no position.
// Members marked "omitted" below are left out of the written form when
// absent (`paths` when empty); the optional members of `FfmpegDownloadEvent`
// are written as null instead.
//
// `SessionEvent` is what the interface receives as "vorn:session_event":
// {"source":"s1","event":{"server":{...}}} or {"source":"s1","event":"disconnected"}.
//
// The codecs live in the .cpp files; this header only declares them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <vorn/base/result.hpp>

namespace vorn::client {

enum class FfmpegDownloadState : std::uint8_t { Downloading, Installing, Complete, Error, Paused, Cancelled };
enum class TrickplayStatus : std::uint8_t { Started, Sheet, Partial, Done, Error };

struct LibraryUpdateEvent {
  std::string library_id;
  std::uint64_t files_added = 0;
  std::uint64_t files_removed = 0;
  std::int64_t timestamp = 0;
  bool operator==(const LibraryUpdateEvent&) const = default;
};

struct LibraryChangedEvent {
  std::string action;  // free text chosen by the server
  std::string library_id;
  std::optional<std::string> library_name;  // omitted when absent
  std::optional<std::string> library_path;  // omitted when absent
  std::optional<bool> enabled;              // omitted when absent
  std::int64_t timestamp = 0;
  bool operator==(const LibraryChangedEvent&) const = default;
};

struct ScanStartedEvent {
  std::string library_id;
  bool operator==(const ScanStartedEvent&) const = default;
};

struct ScanProgressEvent {
  std::string library_id;
  std::uint32_t files_scanned = 0;
  std::optional<std::uint32_t> total_files;  // omitted when absent
  std::optional<std::string> current_file;   // omitted when absent
  bool operator==(const ScanProgressEvent&) const = default;
};

struct EnrichmentStartedEvent {
  std::string library_id;
  std::uint32_t total = 0;
  bool operator==(const EnrichmentStartedEvent&) const = default;
};

struct EnrichmentBatchEvent {
  std::string library_id;
  std::uint32_t completed = 0;
  std::uint32_t total = 0;
  std::vector<std::string> paths;  // omitted when empty
  bool operator==(const EnrichmentBatchEvent&) const = default;
};

struct EnrichmentCompletedEvent {
  std::string library_id;
  std::uint32_t completed = 0;
  bool skipped = false;  // a flag, not a count
  bool operator==(const EnrichmentCompletedEvent&) const = default;
};

struct MatchingUnavailableEvent {
  std::string library_id;
  std::uint32_t completed = 0;
  std::uint32_t total = 0;
  bool operator==(const MatchingUnavailableEvent&) const = default;
};

struct AnalysisStartedEvent {
  std::uint32_t total = 0;
  bool operator==(const AnalysisStartedEvent&) const = default;
};

struct AnalysisProgressEvent {
  std::uint32_t analyzed = 0;
  std::uint32_t failed = 0;
  std::uint32_t total = 0;
  std::optional<std::string> current_file;  // omitted when absent
  bool operator==(const AnalysisProgressEvent&) const = default;
};

struct AnalysisCompletedEvent {
  std::uint32_t analyzed = 0;
  std::uint32_t failed = 0;
  std::uint32_t total = 0;
  bool operator==(const AnalysisCompletedEvent&) const = default;
};

struct FfmpegDownloadEvent {
  FfmpegDownloadState state = FfmpegDownloadState::Downloading;
  std::optional<float> progress;  // written as null when absent, like the next three
  std::optional<std::string> error;
  std::optional<double> speed;
  std::optional<double> eta;
  std::int64_t timestamp = 0;
  // NaN progress compares unequal to itself, as floats do.
  bool operator==(const FfmpegDownloadEvent&) const = default;
};

struct StreamReadyEvent {
  std::string item_id;
  std::int64_t timestamp = 0;
  bool operator==(const StreamReadyEvent&) const = default;
};

struct TrickplayProgressEvent {
  std::string media_id;
  std::string track_id;
  std::uint32_t sealed_tiles = 0;
  std::uint32_t tile_count = 0;
  std::uint32_t sheets_sealed = 0;
  std::uint32_t sheet_count = 0;
  TrickplayStatus status = TrickplayStatus::Started;
  std::optional<std::string> error;  // omitted when absent
  bool operator==(const TrickplayProgressEvent&) const = default;
};

/// The two kinds without data.
struct Connected {
  bool operator==(const Connected&) const = default;
};
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};

/// One server event. The alternatives stand in tag order: libraryUpdate,
/// libraryChanged, scanStarted, scanProgress, enrichmentStarted,
/// enrichmentBatch, enrichmentCompleted, matchingUnavailable,
/// analysisStarted, analysisProgress, analysisCompleted, ffmpegDownload,
/// streamReady, trickplayProgress, connected, shutdown.
using ServerEvent =
    std::variant<LibraryUpdateEvent, LibraryChangedEvent, ScanStartedEvent, ScanProgressEvent, EnrichmentStartedEvent,
                 EnrichmentBatchEvent, EnrichmentCompletedEvent, MatchingUnavailableEvent, AnalysisStartedEvent,
                 AnalysisProgressEvent, AnalysisCompletedEvent, FfmpegDownloadEvent, StreamReadyEvent,
                 TrickplayProgressEvent, Connected, Shutdown>;

/// The value of "type" for the event's alternative ("scanStarted").
[[nodiscard]] std::string_view server_event_tag(const ServerEvent& event);
/// The alternative's name ("ScanStarted"), as debug text shows it.
[[nodiscard]] std::string_view server_event_name(const ServerEvent& event);

/// Reads the complete text of one message.
[[nodiscard]] Result<ServerEvent, std::string> deserialize_server_event(std::string_view text);
/// Writes the event as compact JSON, "type" first; cannot fail.
[[nodiscard]] std::string serialize_server_event(const ServerEvent& event);
/// Appends the same text to `out`.
void serialize_server_event(const ServerEvent& event, std::string& out);
/// The written form as a JSON tree (same members, same order).
[[nodiscard]] nlohmann::ordered_json to_json(const ServerEvent& event);

/// ScanProgress(ScanProgressEvent { library_id: "3", files_scanned: 10, total_files: Some(40), current_file: None })
[[nodiscard]] std::string debug_text(const ServerEvent& event);
[[nodiscard]] std::string_view debug_name(FfmpegDownloadState state);
[[nodiscard]] std::string_view debug_name(TrickplayStatus status);

/// The connection to the server's event stream was lost.
struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};

/// What a connection broadcasts to its subscribers: a server event or the
/// note that the stream was lost.
using SessionEventKind = std::variant<ServerEvent, Disconnected>;

/// One forwarded event, as the interface receives it.
struct SessionEvent {
  std::string source;  // the id of the server the event came from
  SessionEventKind event;
  bool operator==(const SessionEvent&) const = default;
};

/// {"source":..., "event":"disconnected" | {"server":{...}}}
[[nodiscard]] nlohmann::ordered_json to_json(const SessionEvent& event);
/// The same as compact text; cannot fail.
[[nodiscard]] std::string serialize_session_event(const SessionEvent& event);
[[nodiscard]] std::string debug_text(const SessionEvent& event);

}  // namespace vorn::client
