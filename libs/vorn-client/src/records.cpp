/*
 * Converts the media server's JSON answers into typed records and writes such records back as
 * JSON. The middle part describes the records in tables, one per type, that tie a JSON key to a
 * member and say whether the key may be missing. The readers below take a body, hand it to the
 * JSON library with the record type, and turn a parse error into plain text for the caller. The
 * tables have to stand before those readers, since a template specialization must be declared
 * before its first use. The kind of a media item bypasses the usual enum reading and goes through
 * a lenient text match.
 */
#include <vorn/client/records.hpp>

#include <array>
#include <cstdint>

#include <vorn/json/codec.hpp>
#include <vorn/json/list_reader.hpp>
#include <vorn/json/debug.hpp>

namespace vorn::client {

// These are the exact names of the kinds. Reading a Media does not depend on them: its kind goes
// through read_media_type, which also takes other spellings.
inline constexpr json::EnumName<MediaType> kMediaTypeNames[] = {
    {MediaType::MOVIE, "MOVIE"}, {MediaType::EPISODE, "EPISODE"}, {MediaType::VIDEO, "VIDEO"},
    {MediaType::AUDIO, "AUDIO"}, {MediaType::OTHER, "OTHER"},
};
// The parameter has no name because its type alone selects the overload; the value passed is never
// looked at.
constexpr auto json_enum_names(MediaType) { return json::names(kMediaTypeNames); }

std::string_view media_type_text(MediaType t) { return json::enum_text(t); }

namespace {

// Decodes the UTF-8 sequence starting at `s[i]` (the caller knows the text
// is valid UTF-8: the reader refuses anything else).
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& length) {
  // Requires i < s.size(). The lead byte gives the length, and 0x7F >> length keeps its payload
  // bits. For the bytes C2 A0 the length is 2, the mask is 0x1F, C2 yields 2, and (2 << 6) | 0x20
  // gives 0xA0, the no-break space.
  const auto b = static_cast<unsigned char>(s[i]);
  length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the view counts as one byte, so the loop below never reads
  // past the end.
  if (i + length > s.size()) {
    length = 1;
    return b;
  }
  char32_t c = length == 1 ? b : b & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Returns a view into the caller's buffer, so the result lives no longer than that text. Text made
// of white space alone comes back empty.
std::string_view trim_white_space(std::string_view s) {
  std::size_t length = 0;
  while (!s.empty() && is_white_space(code_point_at(s, 0, length))) s.remove_prefix(length);
  while (!s.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character,
    // because white space such as U+00A0 takes more than one byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The order of the two tests matters: code_point_at sets `length` in the first, and the second
    // uses it. The second stops the trimming when the decoded character does not reach exactly to
    // the end of the view.
    if (!is_white_space(code_point_at(s, start, length)) || start + length != s.size()) break;
    s.remove_suffix(length);
  }
  return s;
}

// The server's kind text, read leniently: null is absent, any text a kind.
Result<void, json::Error> read_media_type(const json::Value& v, std::optional<MediaType>& out) {
  // An explicit null clears the member, so a value `out` held before does not survive.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // A number, object or other non-string value is an error that fails the read. An unfamiliar
  // string is not: it becomes OTHER, so a new kind on the server does not cost the client the
  // whole list.
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  out = media_type_from_text(v.string);
  return {};
}

}  // namespace

// Trims first, then folds A to Z by hand, which leaves other bytes alone and does not depend on
// the locale. " Series " becomes "series" and gives EPISODE, while "podcast" or an empty text
// gives OTHER.
MediaType media_type_from_text(std::string_view text) {
  std::string folded(trim_white_space(text));
  for (auto& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (folded == "movie") return MediaType::MOVIE;
  if (folded == "episode" || folded == "series") return MediaType::EPISODE;
  if (folded == "video") return MediaType::VIDEO;
  if (folded == "audio") return MediaType::AUDIO;
  return MediaType::OTHER;
}

}  // namespace vorn::client

namespace vorn::json {

// Just id, name and version are required. The protocol numbers are defaulted, so an older server
// that does not send them can still be read and judged later.
template <>
struct RecordOf<client::ServerInfo> {
  static constexpr auto def() {
    using S = client::ServerInfo;
    return record<S>("ServerInfo", field("id", &S::id), field("name", &S::name), field("version", &S::version),
                     field("host", &S::host, Presence::defaulted), field("port", &S::port, Presence::defaulted),
                     field("serverApiProtocol", &S::server_api_protocol, Presence::defaulted)
                         .named("server_api_protocol"),
                     field("playbackProtocol", &S::playback_protocol, Presence::defaulted).named("playback_protocol"),
                     field("tls", &S::tls, Presence::defaulted),
                     field("certSha256", &S::cert_sha256, Presence::optional).named("cert_sha256"));
  }
};

// Both members are required: a reply of {"token":"t"} fails to read, so a token never gets through
// here without the certificate hash to pin.
template <>
struct RecordOf<client::PairCompleteResponse> {
  static constexpr auto def() {
    using S = client::PairCompleteResponse;
    return record<S>("PairCompleteResponse", field("token", &S::token), field("certSha256", &S::cert_sha256));
  }
};

// The keys here are in snake_case, unlike the camelCase of the other tables. They are what goes
// over the wire, so they cannot be changed to match.
template <>
struct RecordOf<client::Library> {
  static constexpr auto def() {
    using S = client::Library;
    return record<S>("Library", field("id", &S::id), field("name", &S::name), field("path", &S::path),
                     field("item_count", &S::item_count), field("last_scanned", &S::last_scanned, Presence::optional));
  }
};

// A track needs no more than its index; the other properties may be unknown.
template <>
struct RecordOf<client::AudioTrack> {
  static constexpr auto def() {
    using S = client::AudioTrack;
    constexpr auto opt = Presence::optional;
    return record<S>("AudioTrack", field("index", &S::index), field("language", &S::language, opt),
                     field("codec", &S::codec, opt), field("channels", &S::channels, opt),
                     field("channelLayout", &S::channel_layout, opt), field("bitrate", &S::bitrate, opt),
                     field("sampleRate", &S::sample_rate, opt), field("name", &S::name, opt));
  }
};

// Eight keys are required: id, libraryId, title, fileName, fileSize, addedAt, fileModified and
// streamUrl. Making another one required would fail a list answer from a server that omits it.
template <>
struct RecordOf<client::Media> {
  static constexpr auto def() {
    using S = client::Media;
    constexpr auto opt = Presence::optional;
    constexpr auto dflt = Presence::defaulted;
    return record<S>(
        "Media", field("id", &S::id), field("libraryId", &S::library_id), field("contentId", &S::content_id, opt),
        field("title", &S::title), field("fileName", &S::file_name), field("filePath", &S::file_path, opt),
        field("fileSize", &S::file_size), field("addedAt", &S::added_at), field("fileModified", &S::file_modified),
        field("tmdbId", &S::tmdb_id, opt), field("originalTitle", &S::original_title, opt),
        field("overview", &S::overview, opt), field("posterPath", &S::poster_path, opt),
        field("backdropPath", &S::backdrop_path, opt), field("voteAverage", &S::vote_average, opt),
        field("year", &S::year, opt), field("mediaType", &S::media_type, opt).read_with(client::read_media_type),
        field("streamUrl", &S::stream_url), field("duration", &S::duration, opt),
        field("playbackProgress", &S::playback_progress, opt), field("lastPlayedAt", &S::last_played_at, opt),
        field("enrichedAt", &S::enriched_at, opt), field("matchConfidence", &S::match_confidence, opt),
        field("serverId", &S::server_id, opt), field("audioTracks", &S::audio_tracks, dflt),
        field("videoCodec", &S::video_codec, opt), field("resolution", &S::resolution, opt),
        field("videoWidth", &S::video_width, opt), field("videoHeight", &S::video_height, opt),
        field("isHdr", &S::is_hdr, dflt), field("hasDolbyVision", &S::has_dolby_vision, dflt),
        field("bitDepth", &S::bit_depth, opt), field("container", &S::container, opt),
        field("isAnalyzed", &S::is_analyzed, dflt), field("fileIncomplete", &S::file_incomplete, dflt),
        field("targetKey", &S::target_key, opt), field("seasonNumber", &S::season_number, opt),
        field("episodeNumber", &S::episode_number, opt), field("episodeTitle", &S::episode_title, opt),
        field("seriesTitle", &S::series_title, opt), field("positionSeconds", &S::position_seconds, opt),
        field("isCompleted", &S::is_completed, opt), field("artistCredit", &S::artist_credit, opt),
        field("albumTitle", &S::album_title, opt));
  }
};

}  // namespace vorn::json

namespace vorn::client {

namespace {

// The explicit std::move is needed because *r names a value inside a Result of another error type,
// which a plain return would copy.
template <class T>
Result<T, std::string> read_body(std::string_view body) {
  auto r = json::from_text<T>(body);
  if (!r) return fail(r.error().text());
  return std::move(*r);
}

// These records hold no member the writer refuses (no paths), so writing
// the tree cannot fail.
template <class T>
nlohmann::ordered_json write(const T& x) {
  return json::Codec<T>::write(x);
}

// A list answer is converted element by element as it is parsed: a large
// answer never stands as a whole tree beside its records.
template <class T>
Result<std::vector<T>, std::string> read_list_body(std::string_view body) {
  auto r = json::list_from_text<T>(body);
  if (!r) return fail(r.error().text());
  return std::move(*r);
}

// Passes the records to `each` as rvalues, so the callback may keep them by moving. Nothing is
// taken back on failure, so a caller that gathers records must check the result before treating
// them as the full list.
template <class T>
Result<void, std::string> for_each_in_list_body(std::string_view body, const std::function<void(T&&)>& each) {
  auto r = json::for_each_from_text<T>(body, each);
  if (!r) return fail(r.error().text());
  return {};
}

}  // namespace

Result<ServerInfo, std::string> read_server_info(std::string_view body) { return read_body<ServerInfo>(body); }
Result<PairCompleteResponse, std::string> read_pair_complete_response(std::string_view body) {
  return read_body<PairCompleteResponse>(body);
}
Result<std::vector<Library>, std::string> read_library_list(std::string_view body) {
  return read_list_body<Library>(body);
}
Result<std::vector<Media>, std::string> read_media_list(std::string_view body) {
  return read_list_body<Media>(body);
}
// T is deduced from the std::function type. A lambda passed straight to the helper would not allow
// that deduction.
Result<void, std::string> read_each_library(std::string_view body, const std::function<void(Library&&)>& each) {
  return for_each_in_list_body(body, each);
}
Result<void, std::string> read_each_media(std::string_view body, const std::function<void(Media&&)>& each) {
  return for_each_in_list_body(body, each);
}

nlohmann::ordered_json to_json(const ServerInfo& info) { return write(info); }
nlohmann::ordered_json to_json(const Library& library) { return write(library); }
nlohmann::ordered_json to_json(const Media& media) { return write(media); }
nlohmann::ordered_json to_json(const AudioTrack& track) { return write(track); }
nlohmann::ordered_json to_json(const std::vector<Library>& libraries) { return write(libraries); }
nlohmann::ordered_json to_json(const std::vector<Media>& media) { return write(media); }

// The json:: qualifier is required: without it the call would find this very overload and recurse
// without end.
std::string debug_text(const ServerInfo& info) { return json::debug_text(info); }

}  // namespace vorn::client
