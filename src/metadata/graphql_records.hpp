#pragma once
// The metadata service's GraphQL answer as JSON records: the envelope
// (GraphQLResponse, GraphQLError, GraphQLLocation, host-side only) and the
// record mappings of the content records plugins receive
// (vorn/plugin_api/content.hpp).
//
// Reading rules of every record here: keys matched exactly, unknown keys
// skipped, a repeated field key refused (a first null counts), required
// fields tested in table order at the end of the object. The array form
// holds the fields in table order; it may end before the fields a record
// leaves empty when absent (Presence::defaulted), and a short array names
// the position of the first field that must be there; a long one is
// "trailing characters". Only graphql.cpp, its tests and its benchmark
// include this header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/base/result.hpp>
#include <vorn/json/codec.hpp>
#include <vorn/plugin_api/content.hpp>

namespace vorn::graphql {

struct GraphQLLocation {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const GraphQLLocation&, const GraphQLLocation&) = default;
};

struct GraphQLError {
  std::string message;
  std::optional<std::vector<GraphQLLocation>> locations;
  std::optional<std::vector<std::string>> path;
  friend bool operator==(const GraphQLError&, const GraphQLError&) = default;
};

struct GraphQLResponse {
  std::optional<plugin_api::GuessContentResponse> data;
  std::optional<std::vector<GraphQLError>> errors;
};

/// How the response text is read: one value, nesting below 128 levels,
/// "trailing comma" named as such.
[[nodiscard]] json::ParseOptions response_parse_options();

/// Reads a whole response text.
[[nodiscard]] Result<GraphQLResponse, json::Error> decode_graphql_response(std::string_view text);

/// The debug form of an error list, as the "GraphQL errors: {}" text holds it:
///   [GraphQLError { message: "m", locations: Some([GraphQLLocation { line: 1, column: 2 }]), path: None }]
/// Texts quoted with \" \\ \0 \t \r \n escaped and other non-printable
/// characters as \u{hex}.
[[nodiscard]] std::string debug_text(const std::vector<GraphQLError>& errors);

}  // namespace vorn::graphql

namespace vorn::json {

namespace graphql_fields {
inline constexpr Presence kNeeded = Presence::required;
inline constexpr Presence kElement = Presence::optional;  // empty when absent, but an element of the array form
inline constexpr Presence kEmpty = Presence::defaulted;   // empty when absent in both forms
}  // namespace graphql_fields

template <>
struct RecordOf<plugin_api::ExternalIds> {
  static constexpr auto def() {
    using T = plugin_api::ExternalIds;
    using namespace graphql_fields;
    return record<T>("ExternalIds", field("imdbId", &T::imdb_id, kEmpty), field("tvdbId", &T::tvdb_id, kEmpty))
        .positional_sequence();
  }
};

template <>
struct RecordOf<plugin_api::Genre> {
  static constexpr auto def() {
    using T = plugin_api::Genre;
    using namespace graphql_fields;
    return record<T>("Genre", field("id", &T::id, kNeeded), field("name", &T::name, kNeeded)).positional_sequence();
  }
};

template <>
struct RecordOf<plugin_api::Person> {
  static constexpr auto def() {
    using T = plugin_api::Person;
    using namespace graphql_fields;
    return record<T>("Person", field("id", &T::id, kNeeded), field("name", &T::name, kNeeded),
                     field("profilePath", &T::profile_path, kEmpty))
        .positional_sequence();
  }
};

template <>
struct RecordOf<plugin_api::CastMember> {
  static constexpr auto def() {
    using T = plugin_api::CastMember;
    using namespace graphql_fields;
    return record<T>("CastMember", field("character", &T::character, kEmpty), field("order", &T::order, kEmpty),
                     field("person", &T::person, kEmpty))
        .positional_sequence();
  }
};

template <>
struct RecordOf<plugin_api::CrewMember> {
  static constexpr auto def() {
    using T = plugin_api::CrewMember;
    using namespace graphql_fields;
    return record<T>("CrewMember", field("department", &T::department, kEmpty), field("job", &T::job, kEmpty),
                     field("person", &T::person, kEmpty))
        .positional_sequence();
  }
};

template <>
struct RecordOf<plugin_api::EpisodeResponse> {
  static constexpr auto def() {
    using T = plugin_api::EpisodeResponse;
    using namespace graphql_fields;
    return record<T>("EpisodeResponse", field("episodeNumber", &T::episode_number, kNeeded),
                     field("name", &T::name, kEmpty), field("overview", &T::overview, kEmpty),
                     field("stillPath", &T::still_path, kEmpty), field("runtime", &T::runtime, kEmpty))
        .positional_sequence();
  }
};

template <>
struct RecordOf<plugin_api::SeasonResponse> {
  static constexpr auto def() {
    using T = plugin_api::SeasonResponse;
    using namespace graphql_fields;
    return record<T>("SeasonResponse", field("seasonNumber", &T::season_number, kNeeded),
                     field("episodes", &T::episodes, kEmpty))
        .positional_sequence();
  }
};

template <>
struct RecordOf<plugin_api::UserContentState> {
  static constexpr auto def() {
    using T = plugin_api::UserContentState;
    using namespace graphql_fields;
    return record<T>("UserContentState", field("id", &T::id, kNeeded), field("state", &T::state, kEmpty))
        .positional_sequence();
  }
};

template <>
struct RecordOf<plugin_api::MovieResponse> {
  static constexpr auto def() {
    using T = plugin_api::MovieResponse;
    using namespace graphql_fields;
    return record<T>("MovieResponse", field("id", &T::id, kNeeded), field("title", &T::title, kNeeded),
                     field("originalTitle", &T::original_title, kEmpty), field("overview", &T::overview, kEmpty),
                     field("runtime", &T::runtime, kEmpty), field("posterPath", &T::poster_path, kEmpty),
                     field("backdropPath", &T::backdrop_path, kEmpty), field("slug", &T::slug, kEmpty),
                     field("tmdbId", &T::tmdb_id, kNeeded), field("voteAverage", &T::vote_average, kEmpty),
                     field("voteCount", &T::vote_count, kEmpty), field("isAvailable", &T::is_available, kEmpty),
                     field("genres", &T::genres, kEmpty), field("cast", &T::cast, kEmpty),
                     field("crew", &T::crew, kEmpty), field("externalIds", &T::external_ids, kEmpty))
        .positional_sequence();
  }
};

template <>
struct RecordOf<plugin_api::SeriesResponse> {
  static constexpr auto def() {
    using T = plugin_api::SeriesResponse;
    using namespace graphql_fields;
    return record<T>("SeriesResponse", field("id", &T::id, kNeeded), field("name", &T::name, kNeeded),
                     field("originalName", &T::original_name, kEmpty), field("overview", &T::overview, kEmpty),
                     field("firstAirDate", &T::first_air_date, kEmpty),
                     field("lastAirDate", &T::last_air_date, kEmpty),
                     field("numberOfEpisodes", &T::number_of_episodes, kEmpty),
                     field("numberOfSeasons", &T::number_of_seasons, kEmpty), field("status", &T::status, kEmpty),
                     field("posterPath", &T::poster_path, kEmpty), field("backdropPath", &T::backdrop_path, kEmpty),
                     field("slug", &T::slug, kEmpty), field("tmdbId", &T::tmdb_id, kNeeded),
                     field("voteAverage", &T::vote_average, kEmpty), field("isAvailable", &T::is_available, kEmpty),
                     field("genres", &T::genres, kEmpty), field("seasons", &T::seasons, kEmpty),
                     field("externalIds", &T::external_ids, kEmpty))
        .positional_sequence();
  }
};

template <>
struct RecordOf<plugin_api::ContentResponse> {
  static constexpr auto def() {
    using T = plugin_api::ContentResponse;
    using namespace graphql_fields;
    return record<T>("ContentResponse", field("id", &T::id, kNeeded), field("contentType", &T::content_type, kNeeded),
                     field("title", &T::title, kEmpty), field("slug", &T::slug, kEmpty),
                     field("backdropPath", &T::backdrop_path, kEmpty), field("posterPath", &T::poster_path, kEmpty),
                     field("tmdbId", &T::tmdb_id, kEmpty), field("isAvailable", &T::is_available, kEmpty),
                     field("movie", &T::movie, kEmpty), field("series", &T::series, kEmpty),
                     field("media", &T::media, kEmpty), field("userContentState", &T::user_content_state, kEmpty))
        .positional_sequence();
  }
};

template <>
struct RecordOf<plugin_api::GuessContentResponse> {
  static constexpr auto def() {
    using T = plugin_api::GuessContentResponse;
    using namespace graphql_fields;
    return record<T>("GuessContentResponse", field("guessContent", &T::guess_content, kElement))
        .positional_sequence();
  }
};

template <>
struct RecordOf<graphql::GraphQLLocation> {
  static constexpr auto def() {
    using T = graphql::GraphQLLocation;
    using namespace graphql_fields;
    return record<T>("GraphQLLocation", field("line", &T::line, kNeeded), field("column", &T::column, kNeeded))
        .positional_sequence();
  }
};

template <>
struct RecordOf<graphql::GraphQLError> {
  static constexpr auto def() {
    using T = graphql::GraphQLError;
    using namespace graphql_fields;
    return record<T>("GraphQLError", field("message", &T::message, kNeeded),
                     field("locations", &T::locations, kElement), field("path", &T::path, kElement))
        .positional_sequence();
  }
};

template <>
struct RecordOf<graphql::GraphQLResponse> {
  static constexpr auto def() {
    using T = graphql::GraphQLResponse;
    using namespace graphql_fields;
    return record<T>("GraphQLResponse", field("data", &T::data, kElement), field("errors", &T::errors, kElement))
        .positional_sequence();
  }
};

}  // namespace vorn::json
