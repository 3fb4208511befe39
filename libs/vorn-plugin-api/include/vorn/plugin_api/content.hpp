#pragma once
// Content-metadata records: the decoded answer of GraphQLClientHandle::
// guess_content. The host decodes them from the metadata service's response
// and hands them over whole; it reads none of the fields itself. Field names
// follow the service's JSON keys (camelCase there, snake_case here).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn/plugin_api/json.hpp"

namespace vorn::plugin_api {

struct ExternalIds {
  std::optional<std::string> imdb_id;   // "imdbId"
  std::optional<std::int32_t> tvdb_id;  // "tvdbId"
  friend bool operator==(const ExternalIds&, const ExternalIds&) = default;
};

struct Genre {
  std::int32_t id = 0;  // "id" (a number here, unlike Person::id)
  std::string name;     // "name"
  friend bool operator==(const Genre&, const Genre&) = default;
};

struct Person {
  std::string id;                           // "id" (text)
  std::string name;                         // "name"
  std::optional<std::string> profile_path;  // "profilePath"
  friend bool operator==(const Person&, const Person&) = default;
};

struct CastMember {
  std::optional<std::string> character;  // "character"
  std::optional<std::int32_t> order;     // "order"
  std::optional<Person> person;          // "person"
  friend bool operator==(const CastMember&, const CastMember&) = default;
};

struct CrewMember {
  std::optional<std::string> department;  // "department"
  std::optional<std::string> job;         // "job"
  std::optional<Person> person;           // "person"
  friend bool operator==(const CrewMember&, const CrewMember&) = default;
};

struct EpisodeResponse {
  std::int32_t episode_number = 0;         // "episodeNumber"
  std::optional<std::string> name;         // "name"
  std::optional<std::string> overview;     // "overview"
  std::optional<std::string> still_path;   // "stillPath"
  std::optional<std::int32_t> runtime;     // "runtime"
  friend bool operator==(const EpisodeResponse&, const EpisodeResponse&) = default;
};

struct SeasonResponse {
  std::int32_t season_number = 0;          // "seasonNumber"
  std::vector<EpisodeResponse> episodes;   // "episodes"
  friend bool operator==(const SeasonResponse&, const SeasonResponse&) = default;
};

struct UserContentState {
  std::string id;                    // "id"
  std::optional<std::string> state;  // "state"
  friend bool operator==(const UserContentState&, const UserContentState&) = default;
};

struct MovieResponse {
  std::string id;                             // "id"
  std::string title;                          // "title"
  std::optional<std::string> original_title;  // "originalTitle"
  std::optional<std::string> overview;        // "overview"
  std::optional<std::int32_t> runtime;        // "runtime"
  std::optional<std::string> poster_path;     // "posterPath"
  std::optional<std::string> backdrop_path;   // "backdropPath"
  std::optional<std::string> slug;            // "slug"
  std::int32_t tmdb_id = 0;                   // "tmdbId"
  std::optional<double> vote_average;         // "voteAverage"
  std::optional<std::int32_t> vote_count;     // "voteCount"
  bool is_available = false;                  // "isAvailable"
  std::vector<Genre> genres;                  // "genres"
  std::vector<CastMember> cast;               // "cast"
  std::vector<CrewMember> crew;               // "crew"
  std::optional<ExternalIds> external_ids;    // "externalIds"
  friend bool operator==(const MovieResponse&, const MovieResponse&) = default;
};

struct SeriesResponse {
  std::string id;                                // "id"
  std::string name;                              // "name"
  std::optional<std::string> original_name;      // "originalName"
  std::optional<std::string> overview;           // "overview"
  std::optional<std::string> first_air_date;     // "firstAirDate"
  std::optional<std::string> last_air_date;      // "lastAirDate"
  std::optional<std::int32_t> number_of_episodes;  // "numberOfEpisodes"
  std::optional<std::int32_t> number_of_seasons;   // "numberOfSeasons"
  std::optional<std::string> status;             // "status"
  std::optional<std::string> poster_path;        // "posterPath"
  std::optional<std::string> backdrop_path;      // "backdropPath"
  std::optional<std::string> slug;               // "slug"
  std::int32_t tmdb_id = 0;                      // "tmdbId"
  std::optional<double> vote_average;            // "voteAverage"
  bool is_available = false;                     // "isAvailable"
  std::vector<Genre> genres;                     // "genres"
  std::vector<SeasonResponse> seasons;           // "seasons"
  std::optional<ExternalIds> external_ids;       // "externalIds"
  friend bool operator==(const SeriesResponse&, const SeriesResponse&) = default;
};

struct ContentResponse {
  std::string id;                                // "id"
  std::string content_type;                      // "contentType"
  std::optional<std::string> title;              // "title"
  std::optional<std::string> slug;               // "slug"
  std::optional<std::string> backdrop_path;      // "backdropPath"
  std::optional<std::string> poster_path;        // "posterPath"
  std::optional<std::int32_t> tmdb_id;           // "tmdbId"
  bool is_available = false;                     // "isAvailable"
  std::optional<MovieResponse> movie;            // "movie"
  std::optional<SeriesResponse> series;          // "series"
  std::vector<JsonValue> media;                  // "media", undecoded
  std::optional<UserContentState> user_content_state;  // "userContentState"
  friend bool operator==(const ContentResponse&, const ContentResponse&) = default;
};

struct GuessContentResponse {
  std::optional<ContentResponse> guess_content;  // "guessContent"
  friend bool operator==(const GuessContentResponse&, const GuessContentResponse&) = default;
};

}  // namespace vorn::plugin_api
