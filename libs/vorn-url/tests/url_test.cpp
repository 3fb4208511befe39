/*
 * Checks the URL parser mainly against a JSON table of inputs with their expected parts or
 * expected failure. Each row is parsed, with its base if it has one, and compared part by part,
 * and the resulting href must parse back to itself. Smaller tests cover what the table leaves
 * open: ill-formed bytes, the wording of errors, an empty host as against none, and default ports.
 */
#include "vorn/url/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace vorn::url {
namespace {

// The table made by make_url_table.mjs from Node's URL: every row's input
// (against its base, if any) must give Node's href and components, or fail
// where Node fails (and where we refuse a non-ASCII host on purpose).
TEST(UrlTable, MatchesNode) {
  std::ifstream in(VORN_URL_TABLE);
  ASSERT_TRUE(in) << "cannot open " << VORN_URL_TABLE;
  const auto table = nlohmann::json::parse(in);
  // An empty table would run no checks and still pass.
  ASSERT_FALSE(table.empty());
  for (const auto& row : table) {
    const std::string input = row.at("input");
    SCOPED_TRACE("input: " + nlohmann::json(input).dump() + " base: " + row.at("base").dump());
    // Only a starting value; both branches below assign the real result.
    Result<Url, std::string> url = vorn::fail("");
    if (row.at("base").is_null()) {
      url = Url::parse(input);
    } else {
      auto base = Url::parse(row.at("base").get<std::string>());
      if (!base) {
        // Records the failure and goes on, so one bad row does not hide the rows after it.
        ADD_FAILURE() << "base: " << base.error();
        continue;
      }
      url = Url::parse(input, *base);
    }
    if (row.at("href").is_null()) {
      if (url) {
        ADD_FAILURE() << "parsed as " << url->href();
      } else if (row.contains("refused")) {
        EXPECT_NE(url.error().find("non-ASCII"), std::string::npos) << url.error();
      } else {
        EXPECT_FALSE(url.error().empty());
      }
      continue;
    }
    if (!url) {
      ADD_FAILURE() << url.error();
      continue;
    }
    EXPECT_EQ(url->href(), row.at("href").get<std::string>());
    // scheme() comes without the colon that the table's protocol column carries.
    EXPECT_EQ(std::string(url->scheme()) + ":", row.at("protocol").get<std::string>());
    EXPECT_EQ(url->username(), row.at("username").get<std::string>());
    EXPECT_EQ(url->password(), row.at("password").get<std::string>());
    EXPECT_EQ(url->host(), row.at("hostname").get<std::string>());
    EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "", row.at("port").get<std::string>());
    EXPECT_EQ(url->pathname(), row.at("pathname").get<std::string>());
    EXPECT_EQ(url->search(), row.at("search").get<std::string>());
    EXPECT_EQ(url->hash(), row.at("hash").get<std::string>());
    // A serialisation reads back as itself.
    auto again = Url::parse(url->href());
    if (again) {
      EXPECT_EQ(again->href(), url->href());
    } else {
      ADD_FAILURE() << "href does not read back: " << again.error();
    }
  }
}

// Bytes that Node's strings cannot carry: ill-formed UTF-8 reads as U+FFFD.
TEST(Url, IllFormedUtf8ReadsAsReplacementCharacter) {
  // The lone 0xFF and the cut-off 0xC3 become one U+FFFD each. The encoded surrogate ED A0 80
  // becomes three, one per byte, and each is written as %EF%BF%BD.
  auto url = Url::parse("http://a/\xff?\xc3#\xed\xa0\x80");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->href(), "http://a/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(Url::parse("http://\xff/"));
}

TEST(Url, ErrorsSayWhatIsWrong) {
  struct Case {
    const char* input;
    const char* says;
  } cases[] = {
      {"/just/a/path", "needs a base"},
      {"http://h:99999/", "port"},
      {"http://[1::2::3]/", "IPv6"},
      {"http://1.2.3.256/", "IPv4"},
      {"http://ü.example/", "non-ASCII"},
      {"http://a<b/", "host"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_FALSE(url) << c.input;
    EXPECT_NE(url.error().find(c.says), std::string::npos) << c.input << ": " << url.error();
  }
}

TEST(Url, FileHostAndDefaultPorts) {
  auto file = Url::parse("file:///etc/hosts");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->has_host());
  // The host is present but empty, unlike "vorn:open" below, which has none at all.
  EXPECT_EQ(file->host(), "");
  auto opaque = Url::parse("vorn:open");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->has_host());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_EQ(default_port("wss"), 443);
  // "file" is in the scheme table but has no port, so it gives the same answer as an unknown
  // scheme.
  EXPECT_EQ(default_port("file"), std::nullopt);
  EXPECT_EQ(default_port("vorn"), std::nullopt);
}

}  // namespace
}  // namespace vorn::url
