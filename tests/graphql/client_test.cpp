// The metadata client against a loopback stub of the metadata service: the
// fake media server answering its "/api" path as each test says.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "fake_media_server.hpp"
#include "metadata/graphql.hpp"
#include "tests/events/log_capture.hpp"

namespace vorn::graphql {
namespace {

using fake_media_server::Fault;
using fake_media_server::FakeMediaServer;
using namespace std::chrono_literals;

constexpr std::size_t kCap = 10 * 1024 * 1024;

const char* const kMovieAnswer =
    R"({"data":{"guessContent":{"id":"c1","contentType":"MOVIE","createdAt":"2024-01-01","updatedAt":"2024-01-02",)"
    R"("movie":{"id":"m1","title":"Inception","tmdbId":27205,"voteAverage":8.4,"isAvailable":true,)"
    R"("cast":[],"crew":[],"externalIds":{"imdbId":"tt1375666","tvdbId":null}},"series":null}}})";

// A valid answer padded with blanks to exactly `size` bytes.
std::string answer_of_size(std::size_t size) {
  // This text is 30 bytes, so `size` must be at least 30: the subtraction is unsigned and would
  // wrap below that. Blanks after the root value are still valid JSON, so only the length is under
  // test.
  std::string text = R"({"data":{"guessContent":null}})";
  text.append(size - text.size(), ' ');
  return text;
}

// Each test gets its own log capture and stub server. The capture is declared first, so it is
// destroyed last and still stands while the server shuts down.
class GraphqlClient : public ::testing::Test {
 protected:
  std::shared_ptr<PluginGraphQLClient> client(std::chrono::milliseconds limit = 5s) {
    HttpAgentSettings settings;
    settings.overall_timeout = limit;
    return std::make_shared<PluginGraphQLClient>(server_.base_url() + "/api", settings);
  }
  // Replaces the stub's answer, then makes one blocking lookup. An unexpected success comes back
  // as "ok", which matches no expected error text and so shows up as a plain mismatch.
  std::string fails_with(const Fault& fault, std::chrono::milliseconds limit = 5s) {
    server_.set_fault("/api", fault);
    auto r = client(limit)->guess_content_blocking("Inception");
    return r ? "ok" : r.error();
  }
  [[nodiscard]] std::vector<std::string> warnings() const {
    return log_.find("Vorn::graphql", log::Level::Warn);
  }

  testing::LogCapture log_;
  FakeMediaServer server_;
};

TEST_F(GraphqlClient, EveryFailureHasItsTextAndTwoWarningsInOrder) {
  struct Case {
    Fault fault;
    std::chrono::milliseconds limit;
    std::string expected;
  };
  // One byte past the cap: the smallest body that must be refused.
  const std::string oversized(kCap + 1, 'x');
  const Case cases[] = {
      {Fault::respond(500, "oops"), 5s, "GraphQL request failed with status 500: oops"},
      // A 404 whose body cannot be read (past the cap) has no body text.
      {Fault::respond(404, oversized), 5s, "GraphQL request failed with status 404: "},
      {Fault::drop(), 5s, "GraphQL request failed: "},
      {Fault::hang(), 300ms, "GraphQL request failed: request timed out after 300 ms"},
      // Head in, body trickling past the limit.
      {Fault::trickle(std::string(64, ' '), 50ms), 300ms, "Failed to read GraphQL response: request timed out after 300 ms"},
      {Fault::respond(200, oversized), 5s, "Failed to read GraphQL response: response body larger than 10485760 bytes"},
      {Fault::respond(200, "{not json"), 5s, "Failed to parse GraphQL response: "},
      {Fault::respond(200, R"({"data":{"guessContent":null}} {})"), 5s,
       "Failed to parse GraphQL response: trailing characters at line 1 column 32"},
      {Fault::respond(200, "{\"data\":{\"guessContent\":{\"id\":\"\xff\"}}}"), 5s, "Failed to parse GraphQL response: "},
      {Fault::respond(200, R"({"data":{"guessContent":null},"errors":[{"message":"boom"}]})"), 5s,
       R"(GraphQL errors: [GraphQLError { message: "boom", locations: None, path: None }])"},
      {Fault::respond(200, "{}"), 5s, "No data returned from GraphQL query"},
      {Fault::respond(200, R"({"data":null,"errors":[]})"), 5s, "No data returned from GraphQL query"},
  };
  for (const auto& c : cases) {
    // Warnings from the previous case would otherwise break the count of two below.
    log_.clear();
    const std::string got = fails_with(c.fault, c.limit);
    // Texts whose tail is the agent's or the reader's own words: the start.
    if (c.expected.ends_with(": ") && c.expected.find("status") == std::string::npos) {
      // The strict size comparison demands some reason after the prefix; the prefix alone would
      // fail.
      EXPECT_TRUE(got.starts_with(c.expected) && got.size() > c.expected.size()) << got;
    } else {
      // The oversized 404 also expects a text ending in a colon and blank, but it contains
      // "status", so it is compared whole: nothing may follow the colon.
      EXPECT_EQ(got, c.expected);
    }
    const auto w = warnings();
    ASSERT_EQ(w.size(), 2u) << c.expected;
    // Both warnings carry the excerpt rather than the raw error, so `got` has to go through the
    // same function before comparing.
    EXPECT_EQ(w[0], "GraphQL guess_content failed for 'Inception': " + log::excerpt(got));
    EXPECT_EQ(w[1], "Plugin GraphQL client failed for 'Inception': " + log::excerpt(got));
  }

  // Nothing listens: a transport failure before any answer.
  const std::string closed_url = server_.base_url() + "/api";
  // The URL was taken while the server ran, so the client aims at an address whose listener has
  // just gone.
  server_.stop();
  log_.clear();
  auto refused = PluginGraphQLClient(closed_url).guess_content_blocking("x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("GraphQL request failed: ")) << refused.error();
  EXPECT_EQ(warnings().size(), 2u);
}

TEST_F(GraphqlClient, DecodesTheAnswerAndLogsNothing) {
  server_.set_fault("/api", Fault::respond(200, kMovieAnswer));
  auto r = client()->guess_content_blocking("Inception");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->guess_content.has_value());
  const auto& content = *r->guess_content;
  EXPECT_EQ(content.id, "c1");
  EXPECT_EQ(content.content_type, "MOVIE");
  ASSERT_TRUE(content.movie.has_value());
  EXPECT_EQ(content.movie->title, "Inception");
  EXPECT_EQ(content.movie->tmdb_id, 27205);
  EXPECT_EQ(content.movie->external_ids->imdb_id, "tt1375666");
  EXPECT_FALSE(content.series.has_value());

  // Found nothing, and an empty error list: both successes.
  server_.set_fault("/api", Fault::respond(200, R"({"data":{"guessContent":null},"errors":[]})"));
  auto none = client()->guess_content_blocking("nothing");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->guess_content.has_value());
  // The log was not cleared in between, so this covers both lookups: a null `guessContent` and an
  // empty `errors` list are not failures worth a warning.
  EXPECT_TRUE(warnings().empty());
}

// Pairs with the oversized cases above: 10485760 bytes pass and 10485761 fail, which fixes the
// limit as inclusive.
TEST_F(GraphqlClient, ReadsABodyOfExactlyTheCap) {
  server_.set_fault("/api", Fault::respond(200, answer_of_size(kCap)));
  auto r = client()->guess_content_blocking("big");
  EXPECT_TRUE(r) << r.error().substr(0, 200);
}

TEST_F(GraphqlClient, SendsTheSearchTextOnlyInsideTheVariables) {
  server_.set_fault("/api", Fault::respond(200, R"({"data":{"guessContent":null}})"));
  // Quotes and a line break would corrupt a request built by pasting text together, and the empty
  // string must still be sent as a value.
  const std::string texts[] = {"Inception", "He said \"hi\"\nthen left", ""};
  for (const auto& text : texts) {
    server_.clear_logs();
    ASSERT_TRUE(client()->guess_content_blocking(text));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api");
    // Collects every value under a name, ignoring case, so comparing with a one-element vector
    // also proves the header was sent just once.
    auto header = [&](std::string_view name) {
      std::vector<std::string> values;
      for (const auto& [n, v] : req.headers)
        if (std::ranges::equal(n, name, [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
          values.push_back(v);
      return values;
    };
    EXPECT_EQ(header("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(header("Accept"), std::vector<std::string>{"application/json"});

    // The ordered parser keeps members as received; dumping it again can then match the raw body
    // byte for byte and show which key came first.
    const auto body = nlohmann::ordered_json::parse(req.body);
    EXPECT_EQ(body.dump(), req.body) << "compact, nothing but the two members";
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body.begin().key(), "query");
    // The query is the same fixed document for each text, so the search text can't have leaked
    // into it.
    EXPECT_EQ(body["query"], std::string(guess_content_document()));
    EXPECT_EQ(body["variables"], (nlohmann::ordered_json{{"query", text}}));
  }
  EXPECT_TRUE(guess_content_document().starts_with("query GuessContent($query: String!)"));
}

TEST_F(GraphqlClient, WarningsCutARemoteBodyAndEscapeItsControlCharacters) {
  std::string body = "first\n[2026-01-01][00:00:00][ERROR][Vorn::forged] forged line\x1b[0m";
  // Filled to exactly the cap, so the body is still read whole and the plugin-facing text can be
  // compared in full.
  body.append(kCap - body.size(), 'y');
  const std::string got = fails_with(Fault::respond(503, body));
  // The plugin gets the whole text.
  EXPECT_EQ(got, "GraphQL request failed with status 503: " + body);
  const auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  for (const auto& line : w) {
    EXPECT_LT(line.size(), 1200u);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_NE(line.find("first\\n[2026-01-01]"), std::string::npos) << line;
    // The suffix gives the uncut size: a 40-byte prefix plus 10485760 body bytes makes "(10485800
    // bytes)".
    EXPECT_TRUE(line.ends_with("(" + std::to_string(got.size()) + " bytes)")) << line.substr(line.size() - 40);
  }
}

TEST(LogExcerpt, CutsOnACharacterBoundaryAndEscapesControls) {
  EXPECT_EQ(log::excerpt("a\tb\r\n\x01\x7f", 100), "a\\tb\\r\\n\\x01\\x7f");
  EXPECT_EQ(log::excerpt("abc", 3), "abc");
  // "é" is two bytes: a cut inside it keeps neither.
  EXPECT_EQ(log::excerpt("aé", 2), "a… (3 bytes)");
  // Bytes that form no valid UTF-8 are escaped one by one: `\xc3` lacks its second byte, and
  // `\xed\xa0\x80` would encode a surrogate. The valid é stays.
  EXPECT_EQ(log::excerpt("é\xff\xc3(\xed\xa0\x80", 100), "é\\xff\\xc3(\\xed\\xa0\\x80");
}

}  // namespace
}  // namespace vorn::graphql
