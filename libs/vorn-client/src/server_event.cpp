/*
 * Reads the events a server sends as JSON text and writes them back as JSON or as debug text.
 * Reading runs in two stages: the parser checks the "type" tag as it meets it, then the buffered
 * value is turned into the variant alternative that the tag names. The link between them is an
 * index, shared by the tag table, the name table and the ServerEvent variant, so the three must
 * keep the same order. Writing takes the opposite way, from the variant's index to the tag, with
 * the payload's members beside it. Session events wrap a server event together with the source it
 * came from.
 */
#include <vorn/client/server_event.hpp>

#include <array>
#include <string>
#include <utility>

#include <vorn/json/codec.hpp>
#include <vorn/json/debug.hpp>
#include <vorn/json/tagged_parse.hpp>

namespace vorn::client {

inline constexpr json::EnumName<FfmpegDownloadState> kFfmpegDownloadStateNames[] = {
    {FfmpegDownloadState::Downloading, "downloading", "Downloading"},
    {FfmpegDownloadState::Installing, "installing", "Installing"},
    {FfmpegDownloadState::Complete, "complete", "Complete"},
    {FfmpegDownloadState::Error, "error", "Error"},
    {FfmpegDownloadState::Paused, "paused", "Paused"},
    {FfmpegDownloadState::Cancelled, "cancelled", "Cancelled"},
};
constexpr auto json_enum_names(FfmpegDownloadState) { return json::names(kFfmpegDownloadStateNames); }

inline constexpr json::EnumName<TrickplayStatus> kTrickplayStatusNames[] = {
    {TrickplayStatus::Started, "started", "Started"}, {TrickplayStatus::Sheet, "sheet", "Sheet"},
    {TrickplayStatus::Partial, "partial", "Partial"}, {TrickplayStatus::Done, "done", "Done"},
    {TrickplayStatus::Error, "error", "Error"},
};
constexpr auto json_enum_names(TrickplayStatus) { return json::names(kTrickplayStatusNames); }

std::string_view debug_name(FfmpegDownloadState state) { return json::enum_debug_name(state); }
std::string_view debug_name(TrickplayStatus status) { return json::enum_debug_name(status); }

}  // namespace vorn::client

namespace vorn::json {

// "Omitted when absent" members are defaulted (the array form may end
// before them) and left out of the written form when absent; `paths` is the
// same for an empty list. Plain optional members are elements of the array
// form and written as null.
inline constexpr auto kOmittedWhenAbsent = Emit::skip_if_absent;

// The order of the fields is part of the format, because the array form gives the payload by
// position. Reordering a table changes which element lands in which member.
template <>
struct RecordOf<client::LibraryUpdateEvent> {
  static constexpr auto def() {
    using S = client::LibraryUpdateEvent;
    return record<S>("LibraryUpdateEvent", field("libraryId", &S::library_id).named("library_id"),
                     field("filesAdded", &S::files_added).named("files_added"),
                     field("filesRemoved", &S::files_removed).named("files_removed"),
                     field("timestamp", &S::timestamp));
  }
};

// The three members that may be missing stand before the required timestamp. In the object form
// they can simply be left out; in the array form they cannot be dropped from the end, as the
// timestamp comes after them.
template <>
struct RecordOf<client::LibraryChangedEvent> {
  static constexpr auto def() {
    using S = client::LibraryChangedEvent;
    constexpr auto d = Presence::defaulted;
    return record<S>("LibraryChangedEvent", field("action", &S::action),
                     field("libraryId", &S::library_id).named("library_id"),
                     field("libraryName", &S::library_name, d, kOmittedWhenAbsent).named("library_name"),
                     field("libraryPath", &S::library_path, d, kOmittedWhenAbsent).named("library_path"),
                     field("enabled", &S::enabled, d, kOmittedWhenAbsent), field("timestamp", &S::timestamp));
  }
};

template <>
struct RecordOf<client::ScanStartedEvent> {
  static constexpr auto def() {
    using S = client::ScanStartedEvent;
    return record<S>("ScanStartedEvent", field("libraryId", &S::library_id).named("library_id"));
  }
};

// The two members that may be missing come last, so an array payload may stop after filesScanned.
template <>
struct RecordOf<client::ScanProgressEvent> {
  static constexpr auto def() {
    using S = client::ScanProgressEvent;
    constexpr auto d = Presence::defaulted;
    return record<S>("ScanProgressEvent", field("libraryId", &S::library_id).named("library_id"),
                     field("filesScanned", &S::files_scanned).named("files_scanned"),
                     field("totalFiles", &S::total_files, d, kOmittedWhenAbsent).named("total_files"),
                     field("currentFile", &S::current_file, d, kOmittedWhenAbsent).named("current_file"));
  }
};

template <>
struct RecordOf<client::EnrichmentStartedEvent> {
  static constexpr auto def() {
    using S = client::EnrichmentStartedEvent;
    return record<S>("EnrichmentStartedEvent", field("libraryId", &S::library_id).named("library_id"),
                     field("total", &S::total));
  }
};

// A missing `paths` and an empty list read the same and are both written without the key, so the
// difference does not survive a round trip.
template <>
struct RecordOf<client::EnrichmentBatchEvent> {
  static constexpr auto def() {
    using S = client::EnrichmentBatchEvent;
    return record<S>("EnrichmentBatchEvent", field("libraryId", &S::library_id).named("library_id"),
                     field("completed", &S::completed), field("total", &S::total),
                     field("paths", &S::paths, Presence::defaulted, Emit::skip_if_empty));
  }
};

template <>
struct RecordOf<client::EnrichmentCompletedEvent> {
  static constexpr auto def() {
    using S = client::EnrichmentCompletedEvent;
    return record<S>("EnrichmentCompletedEvent", field("libraryId", &S::library_id).named("library_id"),
                     field("completed", &S::completed), field("skipped", &S::skipped));
  }
};

template <>
struct RecordOf<client::MatchingUnavailableEvent> {
  static constexpr auto def() {
    using S = client::MatchingUnavailableEvent;
    return record<S>("MatchingUnavailableEvent", field("libraryId", &S::library_id).named("library_id"),
                     field("completed", &S::completed), field("total", &S::total));
  }
};

template <>
struct RecordOf<client::AnalysisStartedEvent> {
  static constexpr auto def() {
    using S = client::AnalysisStartedEvent;
    return record<S>("AnalysisStartedEvent", field("total", &S::total));
  }
};

// The current file is the one member that may be missing, and it stands last so that the array
// form can end before it.
template <>
struct RecordOf<client::AnalysisProgressEvent> {
  static constexpr auto def() {
    using S = client::AnalysisProgressEvent;
    return record<S>("AnalysisProgressEvent", field("analyzed", &S::analyzed), field("failed", &S::failed),
                     field("total", &S::total),
                     field("currentFile", &S::current_file, Presence::defaulted, kOmittedWhenAbsent)
                         .named("current_file"));
  }
};

template <>
struct RecordOf<client::AnalysisCompletedEvent> {
  static constexpr auto def() {
    using S = client::AnalysisCompletedEvent;
    return record<S>("AnalysisCompletedEvent", field("analyzed", &S::analyzed), field("failed", &S::failed),
                     field("total", &S::total));
  }
};

// The four optional members are written as null when absent, in contrast to the omitted members of
// other events. A consumer of the written form therefore finds their keys present whatever the
// state is.
template <>
struct RecordOf<client::FfmpegDownloadEvent> {
  static constexpr auto def() {
    using S = client::FfmpegDownloadEvent;
    constexpr auto opt = Presence::optional;
    return record<S>("FfmpegDownloadEvent",
                     field("state", &S::state).read_with(read_enum_or_map<client::FfmpegDownloadState>),
                     field("progress", &S::progress, opt), field("error", &S::error, opt),
                     field("speed", &S::speed, opt), field("eta", &S::eta, opt), field("timestamp", &S::timestamp));
  }
};

template <>
struct RecordOf<client::StreamReadyEvent> {
  static constexpr auto def() {
    using S = client::StreamReadyEvent;
    return record<S>("StreamReadyEvent", field("itemId", &S::item_id).named("item_id"),
                     field("timestamp", &S::timestamp));
  }
};

// The error text is left out of the written form when absent, whereas the error of
// FfmpegDownloadEvent is written as null.
template <>
struct RecordOf<client::TrickplayProgressEvent> {
  static constexpr auto def() {
    using S = client::TrickplayProgressEvent;
    return record<S>("TrickplayProgressEvent", field("mediaId", &S::media_id).named("media_id"),
                     field("trackId", &S::track_id).named("track_id"),
                     field("sealedTiles", &S::sealed_tiles).named("sealed_tiles"),
                     field("tileCount", &S::tile_count).named("tile_count"),
                     field("sheetsSealed", &S::sheets_sealed).named("sheets_sealed"),
                     field("sheetCount", &S::sheet_count).named("sheet_count"),
                     field("status", &S::status).read_with(read_enum_or_map<client::TrickplayStatus>),
                     field("error", &S::error, Presence::defaulted, kOmittedWhenAbsent));
  }
};

}  // namespace vorn::json

namespace vorn::client {

namespace {

// Tags and alternative names, in the variant's order.
constexpr std::array<std::string_view, 16> kTags = {
    "libraryUpdate",      "libraryChanged",      "scanStarted",         "scanProgress",
    "enrichmentStarted",  "enrichmentBatch",     "enrichmentCompleted", "matchingUnavailable",
    "analysisStarted",    "analysisProgress",    "analysisCompleted",   "ffmpegDownload",
    "streamReady",        "trickplayProgress",   "connected",           "shutdown",
};
// Runs parallel to kTags: index 11 is "ffmpegDownload" there and "FfmpegDownload" here. These
// names go into debug text, not into the JSON.
constexpr std::array<std::string_view, 16> kNames = {
    "LibraryUpdate",     "LibraryChanged",     "ScanStarted",        "ScanProgress",
    "EnrichmentStarted", "EnrichmentBatch",    "EnrichmentCompleted", "MatchingUnavailable",
    "AnalysisStarted",   "AnalysisProgress",   "AnalysisCompleted",  "FfmpegDownload",
    "StreamReady",       "TrickplayProgress",  "Connected",          "Shutdown",
};
// This proves the count and not the order. Two swapped entries would still compile and would read
// one event as another, so a new alternative must go to the same position in both tables and in
// the variant.
static_assert(kTags.size() == std::variant_size_v<ServerEvent>);

// Marks the alternatives without a payload. It must agree with is_unit, which answers the same
// question for an index known at run time.
template <class T>
constexpr bool kUnit = std::is_same_v<T, Connected> || std::is_same_v<T, Shutdown>;

// Builds the alternative at `index` from the buffered members (an object,
// or the array of the payload's elements). Payload errors carry no position.
template <std::size_t I = 0>
Result<ServerEvent, json::Error> read_payload(std::size_t index, const json::Value& payload) {
  // Turns the run-time index into a compile-time one by walking the alternatives. For
  // "scanProgress", index 3, the calls with I = 0, 1 and 2 pass on to the next, and I = 3 builds a
  // ScanProgressEvent.
  if constexpr (I < std::variant_size_v<ServerEvent>) {
    if (index != I) return read_payload<I + 1>(index, payload);
    using T = std::variant_alternative_t<I, ServerEvent>;
    // The payload is not looked at here, so an object such as {"type":"connected","extra":1} is
    // accepted. Surplus elements of the array form have to be refused before this call.
    if constexpr (kUnit<T>) {
      // Builds by position rather than by type, so the result's index() is the very index that the
      // tag gave.
      return ServerEvent(std::in_place_index<I>);
    } else {
      VORN_TRY(T record, json::read_buffered<T>(payload));
      return ServerEvent(std::in_place_index<I>, std::move(record));
    }
  } else {
    // Ends the recursion. An index below kTags.size() does not get here, because the assertion
    // above ties that size to the variant's.
    return fail(json::Error("no such event"));
  }
}

bool is_unit(std::size_t index) { return kTags[index] == "connected" || kTags[index] == "shutdown"; }

// Accepts two forms of the same event: {"type":"scanStarted","libraryId":"l1"} and
// ["scanStarted","l1"]. The value is taken by mutable reference because the array form has its tag
// removed in place, so the caller must not use it as the original message afterwards.
Result<ServerEvent, json::Error> read_event(json::Value& v) {
  constexpr std::string_view kWhat = "internally tagged enum ServerEvent";
  if (v.is_object()) {
    // The tag may stand anywhere; for the payload it is just an unknown key.
    VORN_TRY(std::size_t index, json::read_tag(v, "type", kWhat, kTags));
    return read_payload(index, v);
  }
  if (v.is_array()) {
    // An empty array has no first element to read a tag from, and is reported like an object
    // without "type".
    if (v.items.empty()) return fail(json::missing_field("type", v.pos));
    VORN_TRY(std::size_t index, json::variant_index(v.items.front(), kTags));
    // With the tag gone, the remaining elements line up with the record's fields from position 0.
    // This has to come before the length check below, which counts payload elements alone.
    v.items.erase(v.items.begin());
    // ["connected"] leaves 0 elements and passes; ["connected",1] leaves 1 and fails. The check
    // stands here because read_payload ignores the payload of such events.
    if (is_unit(index) && !v.items.empty())
      return fail(json::invalid_length(v.items.size(), "0 elements in sequence", {}));
    return read_payload(index, v);
  }
  return fail(json::invalid_type(v, kWhat));
}

}  // namespace

std::string_view server_event_tag(const ServerEvent& event) { return kTags[event.index()]; }
std::string_view server_event_name(const ServerEvent& event) { return kNames[event.index()]; }

Result<ServerEvent, std::string> deserialize_server_event(std::string_view text) {
  // The tag is judged the moment it is read: a wrong or repeated tag fails
  // there, before anything later in the message.
  bool seen = false;
  // Runs during the parse and returns an error to stop it or nullopt to go on. The repeat is
  // tested before the value, so a second "type" is reported as a duplicate even when its value is
  // unknown too. `seen` is captured by reference and must outlive the parse.
  const json::TagCheck check = [&seen](const json::Value& tag, json::Pos key_pos) -> std::optional<json::Error> {
    if (seen) return json::duplicate_field("type", key_pos);
    seen = true;
    // Just the error matters at this point; read_event looks the index up again from the buffered
    // value.
    if (auto index = json::variant_index(tag, kTags); !index) return index.error();
    return std::nullopt;
  };
  auto parsed = json::parse_tagged(text, "type", check);
  if (!parsed) return fail(parsed.error().text());
  auto event = read_event(*parsed);
  if (!event) return fail(event.error().text());
  return std::move(*event);
}

// The tag goes in first, and an ordered object keeps it there:
// {"type":"scanStarted","libraryId":"l1"}. Events without a payload consist of the tag alone.
nlohmann::ordered_json to_json(const ServerEvent& event) {
  json::Json out = json::Json::object();
  out["type"] = std::string(server_event_tag(event));
  std::visit(
      [&](const auto& record) {
        using T = std::decay_t<decltype(record)>;
        if constexpr (!kUnit<T>) {
          json::Json payload = json::Codec<T>::write(record);
          // The payload's members are laid flat beside the tag. A record with a key named "type"
          // would overwrite the tag, so no table above may use that key.
          for (auto& [key, value] : payload.items()) out[key] = std::move(value);
        }
      },
      event);
  return out;
}

// Appends to `out` without clearing it, so a caller can build up a larger text in one buffer. The
// indent of -1 keeps the JSON on one line.
void serialize_server_event(const ServerEvent& event, std::string& out) {
  // A text that is not UTF-8 can only come from code, never from a read
  // message; it is written with replacement characters rather than failing.
  out += to_json(event).dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

std::string serialize_server_event(const ServerEvent& event) {
  std::string out;
  serialize_server_event(event, out);
  return out;
}

// An event with a payload reads like ScanStarted(...), one without is the bare name, such as
// Connected.
std::string debug_text(const ServerEvent& event) {
  std::string out(server_event_name(event));
  std::visit(
      [&](const auto& record) {
        using T = std::decay_t<decltype(record)>;
        if constexpr (!kUnit<T>) {
          out += '(';
          json::Debug<T>::append(out, record);
          out += ')';
        }
      },
      event);
  return out;
}

// A server event becomes {"source":...,"event":{"server":{...}}}, while a lost connection is the
// plain string "disconnected" under "event". Readers have to expect both an object and a string
// there.
nlohmann::ordered_json to_json(const SessionEvent& event) {
  json::Json out = json::Json::object();
  out["source"] = event.source;
  if (const auto* server = std::get_if<ServerEvent>(&event.event)) {
    json::Json wrapped = json::Json::object();
    wrapped["server"] = to_json(*server);
    out["event"] = std::move(wrapped);
  } else {
    // This branch takes whatever is not a ServerEvent. Another alternative added to the variant
    // would be written as "disconnected" until it gets a branch of its own, and debug_text below
    // has the same shape.
    out["event"] = "disconnected";
  }
  return out;
}

// Bytes that are not UTF-8, in the source as well as in the event, are replaced here instead of
// making dump throw.
std::string serialize_session_event(const SessionEvent& event) {
  return to_json(event).dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

std::string debug_text(const SessionEvent& event) {
  std::string out = "SessionEvent { source: ";
  json::Debug<std::string>::append(out, event.source);
  out += ", event: ";
  if (const auto* server = std::get_if<ServerEvent>(&event.event)) {
    out += "Server(" + debug_text(*server) + ")";
  } else {
    out += "Disconnected";
  }
  out += " }";
  return out;
}

}  // namespace vorn::client
