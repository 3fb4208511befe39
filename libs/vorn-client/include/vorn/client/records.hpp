#pragma once
// The records the media server's HTTP API answers with, and what the client
// writes on to the interface.
//
// Reading is strict (keys exact, unknown keys skipped, a repeated key
// refused, the first missing required member in declaration order named,
// no conversion between JSON kinds); a read yields the whole record or one
// error text. Writing puts every member in declaration order, an absent
// optional as null, a float64 with a fraction (5 -> 5.0) or null when it is
// not finite. `Library` alone uses snake_case keys ("item_count").
//
// The codecs live in the .cpp files; this header only declares them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <vorn/base/result.hpp>

namespace vorn::client {

/// A server's identity, address, protocol versions, TLS use and pin.
struct ServerInfo {
  std::string id;
  std::string name;
  std::string version;
  std::string host;                      // defaulted: ""
  std::uint16_t port = 0;                // defaulted: 0
  std::uint32_t server_api_protocol = 0; // defaulted: 0 (the server omitted it)
  std::uint32_t playback_protocol = 0;   // defaulted: 0
  bool tls = false;                      // defaulted: false
  std::optional<std::string> cert_sha256;

  bool operator==(const ServerInfo&) const = default;
};

/// The answer to a pairing request; read only.
struct PairCompleteResponse {
  std::string token;
  std::string cert_sha256;

  bool operator==(const PairCompleteResponse&) const = default;
};

struct Library {
  std::string id;
  std::string name;
  std::string path;
  std::uint64_t item_count = 0;
  std::optional<std::int64_t> last_scanned;

  bool operator==(const Library&) const = default;
};

struct AudioTrack {
  std::int32_t index = 0;
  std::optional<std::string> language;
  std::optional<std::string> codec;
  std::optional<std::int32_t> channels;
  std::optional<std::string> channel_layout;
  std::optional<std::int32_t> bitrate;
  std::optional<std::int32_t> sample_rate;
  std::optional<std::string> name;

  bool operator==(const AudioTrack&) const = default;
};

/// Kind of media item. Read leniently: trimmed, case-folded, "series" is
/// EPISODE and any unknown text OTHER; written as the upper-case name.
enum class MediaType : std::uint8_t { MOVIE, EPISODE, VIDEO, AUDIO, OTHER };

/// "MOVIE", "EPISODE", "VIDEO", "AUDIO" or "OTHER".
[[nodiscard]] std::string_view media_type_text(MediaType t);
/// The lenient reading of a server's kind text (never fails).
[[nodiscard]] MediaType media_type_from_text(std::string_view text);

/// One media item (44 members, in the server's declaration order).
struct Media {
  std::string id;
  std::string library_id;
  std::optional<std::string> content_id;
  std::string title;
  std::string file_name;
  std::optional<std::string> file_path;
  std::int64_t file_size = 0;
  std::int32_t added_at = 0;
  std::int32_t file_modified = 0;
  std::optional<std::int32_t> tmdb_id;
  std::optional<std::string> original_title;
  std::optional<std::string> overview;
  std::optional<std::string> poster_path;
  std::optional<std::string> backdrop_path;
  std::optional<double> vote_average;
  std::optional<std::int32_t> year;
  std::optional<MediaType> media_type;
  std::string stream_url;
  std::optional<std::int32_t> duration;
  std::optional<double> playback_progress;
  std::optional<std::string> last_played_at;
  std::optional<std::string> enriched_at;
  std::optional<double> match_confidence;
  std::optional<std::string> server_id;
  std::vector<AudioTrack> audio_tracks;  // defaulted: empty
  std::optional<std::string> video_codec;
  std::optional<std::string> resolution;
  std::optional<std::int32_t> video_width;
  std::optional<std::int32_t> video_height;
  bool is_hdr = false;            // defaulted
  bool has_dolby_vision = false;  // defaulted
  std::optional<std::int32_t> bit_depth;
  std::optional<std::string> container;
  bool is_analyzed = false;      // defaulted
  bool file_incomplete = false;  // defaulted
  std::optional<std::string> target_key;
  std::optional<std::int32_t> season_number;
  std::optional<std::int32_t> episode_number;
  std::optional<std::string> episode_title;
  std::optional<std::string> series_title;
  std::optional<std::int32_t> position_seconds;
  std::optional<std::int32_t> is_completed;  // an integer mark, not a bool
  std::optional<std::string> artist_credit;
  std::optional<std::string> album_title;

  bool operator==(const Media&) const = default;
};

// Reading whole answer bodies (one JSON value, white space around it only).
// The error is the reader's text ("missing field `id` at line 1 column 9").
[[nodiscard]] Result<ServerInfo, std::string> read_server_info(std::string_view body);
[[nodiscard]] Result<PairCompleteResponse, std::string> read_pair_complete_response(std::string_view body);
/// The body must be a JSON array whose every element reads as a Library.
[[nodiscard]] Result<std::vector<Library>, std::string> read_library_list(std::string_view body);
/// The body must be a JSON array whose every element reads as a Media.
[[nodiscard]] Result<std::vector<Media>, std::string> read_media_list(std::string_view body);
/// The same readings, handing each record to `each` as soon as it is read
/// and keeping none; the first bad element ends the reading with its error
/// (the records before it were handed on).
[[nodiscard]] Result<void, std::string> read_each_library(std::string_view body,
                                                          const std::function<void(Library&&)>& each);
[[nodiscard]] Result<void, std::string> read_each_media(std::string_view body,
                                                        const std::function<void(Media&&)>& each);

// Writing, as the interface receives it: objects with every member in
// declaration order.
[[nodiscard]] nlohmann::ordered_json to_json(const ServerInfo& info);
[[nodiscard]] nlohmann::ordered_json to_json(const Library& library);
[[nodiscard]] nlohmann::ordered_json to_json(const Media& media);
[[nodiscard]] nlohmann::ordered_json to_json(const AudioTrack& track);
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<Library>& libraries);
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<Media>& media);

/// For log lines: ServerInfo { id: "s1", name: "N", ..., cert_sha256: None }
[[nodiscard]] std::string debug_text(const ServerInfo& info);

}  // namespace vorn::client
