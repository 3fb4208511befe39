// Reading the metadata service's records: the edge cases of the content
// records and of the response envelope, by message, plus the values a read
// must keep and the positions its errors name.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "metadata/graphql_records.hpp"

namespace vorn::graphql {
namespace {

namespace api = plugin_api;

template <class T>
Result<T, json::Error> read_text(std::string_view text) {
  return json::from_text<T>(text, response_parse_options());
}

// "ok", or the error's message without its position.
template <class T>
std::string outcome_of(std::string_view text) {
  // Positions are dropped so that the table below can state a message alone; a separate test
  // covers line and column.
  auto r = read_text<T>(text);
  return r ? "ok" : r.error().message();
}

// A plain function pointer hides the record type: each `outcome_of<T>` has the same signature, so
// one table can mix all the records. `expected` is "ok" or the exact message.
struct Case {
  std::string (*read)(std::string_view);
  const char* text;
  const char* expected;
};

// Runs each JSON text through the reader for its record and compares the whole message. Since a
// reader stops at its first fault, the rows also fix which fault is reported first:
// `{"overview":"o"}` lacks three required movie fields but names only `id`; adding `id` moves the
// message on to `title`, then to `tmdbId`.
TEST(GraphqlRecords, DecisionsAndMessagesFollowTheReadingRules) {
  using api::CastMember, api::ContentResponse, api::CrewMember, api::EpisodeResponse, api::ExternalIds;
  using api::Genre, api::GuessContentResponse, api::MovieResponse, api::Person, api::SeasonResponse;
  using api::SeriesResponse;
  const auto external = &outcome_of<ExternalIds>;
  const auto genre = &outcome_of<Genre>;
  const auto person = &outcome_of<Person>;
  const auto cast = &outcome_of<CastMember>;
  const auto crew = &outcome_of<CrewMember>;
  const auto episode = &outcome_of<EpisodeResponse>;
  const auto season = &outcome_of<SeasonResponse>;
  const auto content = &outcome_of<ContentResponse>;
  const auto movie = &outcome_of<MovieResponse>;
  const auto series = &outcome_of<SeriesResponse>;
  const auto guess = &outcome_of<GuessContentResponse>;
  const auto response = &outcome_of<GraphQLResponse>;
  const auto error = &outcome_of<GraphQLError>;
  const auto location = &outcome_of<GraphQLLocation>;

  // Array rows need care with numbers. In `["m","t"]` positions 2 to 7 are optional and are filled
  // in, so the reader first fails at index 8, the required `tmdbId`, and reports length 8 although
  // two elements were given; six explicit nulls end in the same message. Envelope records are
  // stricter: `["m",null]` is refused at length 2 for want of `path`, which an object may leave
  // out. For integers, 2147483648 is one past the i32 maximum and is an invalid value, while `5e2`
  // counts as floating point and is an invalid type.
  const Case cases[] = {
      // Empty objects: records without required fields read, the others name their first.
      {external, "{}", "ok"},
      {cast, "{}", "ok"},
      {crew, "{}", "ok"},
      {genre, "{}", "missing field `id`"},
      {person, "{}", "missing field `id`"},
      {episode, "{}", "missing field `episodeNumber`"},
      {person, R"({"name":"a"})", "missing field `id`"},
      {person, R"({"id":"1"})", "missing field `name`"},
      {movie, R"({"overview":"o"})", "missing field `id`"},
      {movie, R"({"id":"m","overview":"o"})", "missing field `title`"},
      {movie, R"({"id":"m","title":"t"})", "missing field `tmdbId`"},
      // Keys that differ in case or style are no fields.
      {external, R"({"ImdbId":"x","imdb_id":"y"})", "ok"},
      {content, R"({"ID":"c","content_type":"m","id":"c"})", "missing field `contentType`"},
      // Text and number ids are not interchangeable.
      {person, R"({"id":5,"name":"a"})", "invalid type: integer `5`, expected a string"},
      {genre, R"({"id":"5","name":"a"})", "invalid type: string \"5\", expected i32"},
      {content, R"({"id":1,"contentType":"m"})", "invalid type: integer `1`, expected a string"},
      {movie, R"({"id":1,"title":"t","tmdbId":1})", "invalid type: integer `1`, expected a string"},
      {series, R"({"id":1,"name":"n","tmdbId":1})", "invalid type: integer `1`, expected a string"},
      // Optional records: null is empty, an empty object must still hold its fields.
      {cast, R"({"person":null})", "ok"},
      {cast, R"({"person":{}})", "missing field `id`"},
      {content, R"({"id":"c","contentType":"m","movie":{}})", "missing field `id`"},
      // 32-bit integers.
      {cast, R"({"order":-1})", "ok"},
      {cast, R"({"order":2.0})", "invalid type: floating point `2.0`, expected i32"},
      {cast, R"({"order":2e0})", "invalid type: floating point `2.0`, expected i32"},
      {external, R"({"tvdbId":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {external, R"({"tvdbId":"81189"})", "invalid type: string \"81189\", expected i32"},
      {movie, R"({"id":"m","title":"t","tmdbId":2147483647})", "ok"},
      {movie, R"({"id":"m","title":"t","tmdbId":-2147483648})", "ok"},
      {movie, R"({"id":"m","title":"t","tmdbId":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {movie, R"({"id":"m","title":"t","tmdbId":550.0})", "invalid type: floating point `550.0`, expected i32"},
      {movie, R"({"id":"m","title":"t","tmdbId":5e2})", "invalid type: floating point `500.0`, expected i32"},
      {movie, R"({"id":"m","title":"t","tmdbId":"550"})", "invalid type: string \"550\", expected i32"},
      {movie, R"({"id":"m","title":"t","tmdbId":null})", "invalid type: null, expected i32"},
      {content, R"({"id":"c","contentType":"m","tmdbId":null})", "ok"},
      {movie, R"({"id":"m","title":"t","tmdbId":1,"voteAverage":"8.1"})",
       "invalid type: string \"8.1\", expected f64"},
      {location, R"({"line":-1,"column":1})", "invalid value: integer `-1`, expected u32"},
      {location, R"({"line":4294967295,"column":1})", "ok"},
      // Defaults on absence, refusal of null.
      {season, R"({"seasonNumber":0})", "ok"},
      {season, R"({"seasonNumber":1,"episodes":null})", "invalid type: null, expected a sequence"},
      {content, R"({"id":"c","contentType":"m","isAvailable":null})", "invalid type: null, expected a boolean"},
      {content, R"({"id":"c","contentType":"m","media":null})", "invalid type: null, expected a sequence"},
      {movie, R"({"id":"m","title":"t","tmdbId":1,"cast":null})", "invalid type: null, expected a sequence"},
      {series, R"({"id":"s","name":"n","tmdbId":1,"seasons":null})", "invalid type: null, expected a sequence"},
      // Duplicates: a first null counts, equal values do not help.
      {external, R"({"imdbId":null,"imdbId":"tt1"})", "duplicate field `imdbId`"},
      {movie, R"({"id":"m","id":"m","title":"t","tmdbId":1})", "duplicate field `id`"},
      {content, R"({"id":"c","contentType":"m","title":null,"title":"t"})", "duplicate field `title`"},
      // A fault deep inside fails the whole answer.
      {guess, R"({"guessContent":{"id":"c","contentType":"m","movie":{"id":"m","title":"t","tmdbId":1.5}}})",
       "invalid type: floating point `1.5`, expected i32"},
      {guess, R"({"guessContent":{"id":"c","contentType":"m","movie":{"id":"m","title":"t","tmdbId":1,)"
              R"("cast":[{"person":{"id":"p"}}]}}})",
       "missing field `name`"},
      {error, R"({"message":"m","path":["guessContent",0]})", "invalid type: integer `0`, expected a string"},
      // Unnamed members are skipped whatever they hold.
      {guess, R"({"guessContent":null,"extensions":[1,{"x":[null]}]})", "ok"},
      {content, R"({"id":"c","contentType":"m","createdAt":"2024","updatedAt":"2025"})", "ok"},
      // Array form: short arrays name the first missing required position.
      {episode, "[3]", "ok"},
      {episode, "[]", "invalid length 0, expected struct EpisodeResponse with 5 elements"},
      {external, "[]", "ok"},
      {person, R"(["1","a"])", "ok"},
      {content, R"(["c","movie"])", "ok"},
      {content, R"(["c"])", "invalid length 1, expected struct ContentResponse with 12 elements"},
      {movie, R"(["m","t"])", "invalid length 8, expected struct MovieResponse with 16 elements"},
      {movie, R"(["m","t",null,null,null,null,null,null])",
       "invalid length 8, expected struct MovieResponse with 16 elements"},
      {series, R"(["s","n"])", "invalid length 12, expected struct SeriesResponse with 18 elements"},
      {guess, "[]", "invalid length 0, expected struct GuessContentResponse with 1 element"},
      {guess, "[null]", "ok"},
      {response, "[]", "invalid length 0, expected struct GraphQLResponse with 2 elements"},
      {response, "[null]", "invalid length 1, expected struct GraphQLResponse with 2 elements"},
      {error, R"(["m",null])", "invalid length 2, expected struct GraphQLError with 3 elements"},
      {location, "[1]", "invalid length 1, expected struct GraphQLLocation with 2 elements"},
      // Long arrays are trailing data; a comma before the bracket says so.
      {person, R"(["1","a",null,4])", "trailing characters"},
      {person, R"(["1","a",null,])", "trailing comma"},
      {person, R"(["1","a",])", "trailing comma"},
      {content, R"(["c","m",null,null,null,null,null,false,null,null,[],null,1])", "trailing characters"},
      {content, R"({"id":"c","contentType":"m","media":[1,]})", "trailing comma"},
      {external, R"({"imdbId":"x",})", "trailing comma"},
      // The record's own kind.
      {person, "5", "invalid type: integer `5`, expected struct Person"},
      {guess, R"("x")", "invalid type: string \"x\", expected struct GuessContentResponse"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the JSON text in the output tells
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

TEST(GraphqlRecords, ReadValuesKeepWhatTheServiceSent) {
  auto movie = read_text<api::MovieResponse>(
      R"({"id":"m1","title":"Inception","tmdbId":27205,"voteAverage":8,"releaseDate":"2010",)"
      R"("cast":[{"character":"Cobb","order":0,"person":{"id":"p1","name":"Leo","slug":"leo","tmdbId":6193}}],)"
      R"("crew":[{"job":"Director"}],"externalIds":{"imdbId":"tt1375666"}})");
  ASSERT_TRUE(movie) << movie.error().text();
  ASSERT_TRUE(movie->vote_average.has_value());
  // A floating-point field takes an integer literal, although the reverse, `2.0` for an i32, is
  // refused.
  EXPECT_EQ(*movie->vote_average, 8.0);
  ASSERT_EQ(movie->cast.size(), 1u);
  // `slug` and `tmdbId` in the input have no place in `Person` and are skipped, so the third field
  // stays empty.
  EXPECT_EQ(movie->cast[0].person, (api::Person{"p1", "Leo", std::nullopt}));
  EXPECT_EQ(movie->crew[0].job, "Director");
  EXPECT_EQ(movie->external_ids, (api::ExternalIds{"tt1375666", std::nullopt}));
  // The input leaves this flag out, which gives false; for the content record's flag, the table
  // above shows an explicit null refused.
  EXPECT_FALSE(movie->is_available);

  // `media` is held undecoded, member order and nulls included.
  auto content = read_text<api::ContentResponse>(
      R"({"id":"c","contentType":"movie","media":[{"b":1,"a":{"z":0,"y":1}},3,"s",null]})");
  ASSERT_TRUE(content) << content.error().text();
  ASSERT_EQ(content->media.size(), 4u);
  // `b` before `a` and `z` before `y`: a container that sorted its keys would dump a different
  // text.
  EXPECT_EQ(content->media[0].dump(), R"({"b":1,"a":{"z":0,"y":1}})");
  EXPECT_EQ(content->media[1], 3);
  EXPECT_EQ(content->media[2], "s");
  // A null element keeps its place in the list, so the size above is four, not three.
  EXPECT_TRUE(content->media[3].is_null());

  // Array forms fill the rest with what absence gives.
  auto episode = read_text<api::EpisodeResponse>("[4]");
  ASSERT_TRUE(episode);
  // One of five positions is given; the number comes first and the other four are empty.
  EXPECT_EQ(*episode, (api::EpisodeResponse{4, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // Two of twelve positions, which is the shortest content array that reads: one element alone is
  // refused above.
  auto short_content = read_text<api::ContentResponse>(R"(["c","series"])");
  ASSERT_TRUE(short_content);
  EXPECT_EQ(short_content->content_type, "series");
  // A missing list reads as empty, while null for the same field is an error.
  EXPECT_TRUE(short_content->media.empty());
  EXPECT_FALSE(short_content->user_content_state.has_value());
}

TEST(GraphqlRecords, ErrorsNameTheLineAndColumnWhereTheReaderStopped) {
  // At the closing brace of the object that lacks the field.
  EXPECT_EQ(read_text<api::Person>("{\n  \"id\": \"p\"\n}").error().text(), "missing field `name` at line 3 column 1");
  // At the end of the repeated key.
  EXPECT_EQ(read_text<api::ExternalIds>("{\"imdbId\": null,\n  \"imdbId\": 1}").error().text(),
            "duplicate field `imdbId` at line 2 column 10");
  // At the closing bracket after the comma.
  EXPECT_EQ(read_text<api::Person>("[\"1\",\n\"a\",\n]").error().text(), "trailing comma at line 3 column 1");
}

// Decodes through `decode_graphql_response`, so the envelope's own levels count towards the limit:
// 127 levels read and 128 do not.
TEST(GraphqlRecords, NestingIsLimitedOverTheWholeResponse) {
  // The root object, "data" and "guessContent" are three levels; "media"
  // and the arrays inside it make up the rest.
  auto nested = [](int levels) {
    // For 127 levels this leaves 124 nested arrays, the outermost being `media` itself. `levels`
    // must be at least 4, as 3 would give `media` no value at all.
    const int inner = levels - 3;
    return R"({"data":{"guessContent":{"id":"c","contentType":"m","media":)" + std::string(inner, '[') +
           std::string(inner, ']') + "}}}";
  };
  EXPECT_TRUE(decode_graphql_response(nested(127)));
  auto deep = decode_graphql_response(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
}

TEST(GraphqlRecords, DebugFormOfTheErrorList) {
  // The second message holds a zero byte, so its length is passed: a plain literal would stop
  // after `nul`. The 18 bytes count three for the zero-width space and two for é. 4294967295 is
  // the largest u32.
  const std::vector<GraphQLError> errors = {
      {"Not \"found\"\\\n\t\r", std::vector<GraphQLLocation>{{1, 2}, {4294967295u, 0}},
       std::vector<std::string>{"guessContent", "movie"}},
      {std::string("nul\0bell\x07 zw\u200b é", 18), std::vector<GraphQLLocation>{}, std::nullopt},
  };
  // An empty location list prints as `Some([])` and an absent path as `None`, so the two stay
  // distinct.
  EXPECT_EQ(debug_text(errors),
            "[GraphQLError { message: \"Not \\\"found\\\"\\\\\\n\\t\\r\", locations: Some([GraphQLLocation { line: 1, "
            "column: 2 }, GraphQLLocation { line: 4294967295, column: 0 }]), path: Some([\"guessContent\", "
            "\"movie\"]) }, GraphQLError { message: \"nul\\0bell\\u{7} zw\\u{200b} é\", locations: Some([]), path: "
            "None }]");
  EXPECT_EQ(debug_text({}), "[]");
}

}  // namespace
}  // namespace vorn::graphql
