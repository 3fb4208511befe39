// The download-queue adapters: the quillrun items (dedupe key, display name,
// custom data), the submitted id, the lookups and the item ids.

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "downloads/queue/adapters/adapters.hpp"
#include "downloads/queue/adapters/uuid.hpp"
#include "downloads/queue/download_queue.hpp"

namespace vorn::testing::adapter_tests {
namespace {

using Json = nlohmann::ordered_json;
using download_queue::build_queue_submission;

// Turns plugin commands with JSON arguments into queue items through build_queue_submission and
// compares the fields with a table, then checks the adapter lookups and the format of item ids.
// The dedupe key comes from the content metadata when that identifies a film or an episode, and
// otherwise from a digest of the url or file contents. This constant is the SHA-256 of "abc", the
// text most rows send.
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Expected where the arguments give no usable url text: a number in its place, or null instead of
// an object.
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(QueueAdapters, QuillrunGoldenTable) {
  struct Case {
    const char* command;
    const char* args;
    std::string dedupe;
    const char* name;
    // nullptr skips the comparison, while the text "null" demands a JSON null.
    const char* custom;
  };
  // A content key needs contentType to be exactly "movie" or "tv" and tmdbId to be a JSON integer
  // that fits int64_t. So "603", 603.0, "Movie" and 9223372036854775808, one past the maximum,
  // fall back to the digest. For tv, season and episode give 139:1:2, a season alone gives 139:S3,
  // and a fractional season is ignored, leaving 139.
  const Case cases[] = {
      {"create_from_url", R"({"url":"abc"})", std::string("quillrun:url:") + kAbcSha, "abc", "null"},
      {"create_from_url", R"({"url":"abc","opts":{"content_metadata":{"tmdbId":603,"contentType":"movie","title":"M"}}})",
       "quillrun:movie:603", "M", R"({"content":{"tmdbId":603,"contentType":"movie","title":"M"}})"},
      {"create_from_url",
       R"({"url":"abc","opts":{"content_metadata":{"tmdbId":139,"contentType":"tv","seasonNumber":1,"episodeNumber":2,"title":"Show"}}})",
       "quillrun:tv:139:1:2", "Show S01E02", nullptr},
      {"create_from_url", R"({"url":"abc","opts":{"content_metadata":{"tmdbId":139,"contentType":"tv","seasonNumber":3,"title":"Show"}}})",
       "quillrun:tv:139:S3", "Show S03", nullptr},
      {"create_from_url", R"({"url":"abc","opts":{"content_metadata":{"tmdbId":139,"contentType":"tv","seasonNumber":1.5}}})",
       "quillrun:tv:139", "abc", nullptr},
      {"create_from_url", R"({"url":"abc","opts":{"content_metadata":{"tmdbId":-7,"contentType":"tv","seasonNumber":-1,"episodeNumber":123}}})",
       "quillrun:tv:-7:-1:123", "abc S-01E123", nullptr},
      {"create_from_url", R"({"url":"abc","opts":{"content_metadata":{"tmdbId":"603","contentType":"movie"}}})",
       std::string("quillrun:url:") + kAbcSha, "abc", nullptr},
      {"create_from_url", R"({"url":"abc","opts":{"content_metadata":{"tmdbId":603,"contentType":"Movie"}}})",
       std::string("quillrun:url:") + kAbcSha, "abc", nullptr},
      {"create_from_url", R"({"url":"abc","opts":{"content_metadata":{"tmdbId":9223372036854775808,"contentType":"movie"}}})",
       std::string("quillrun:url:") + kAbcSha, "abc", nullptr},
      {"create_from_url", R"({"url":"abc","opts":{"content_metadata":{"tmdbId":603.0,"contentType":"movie"}}})",
       std::string("quillrun:url:") + kAbcSha, "abc", nullptr},
      {"create_from_url", R"({"url":"abc","opts":{"content_metadata":{"contentType":"movie","seasonNumber":2,"title":"Film"}}})",
       std::string("quillrun:url:") + kAbcSha, "Film S02", nullptr},
      {"create_from_url", R"({"url":"abc","opts":{"content_metadata":null}})", std::string("quillrun:url:") + kAbcSha,
       "abc", R"({"content":null})"},
      {"create_from_url", R"({"url":7,"opts":[]})", std::string("quillrun:url:") + kEmptySha, "", "null"},
      {"create_from_url", "null", std::string("quillrun:url:") + kEmptySha, "", "null"},
      {"create_from_base64_file", R"({"contents":"abc"})", std::string("quillrun:url:") + kAbcSha, "Torrent file",
       "null"},
      {"create_from_base64_file", R"({"contents":"abc","opts":{"content_metadata":{"title":"T","seasonNumber":12,"episodeNumber":1}}})",
       std::string("quillrun:url:") + kAbcSha, "T S12E01", nullptr},
  };
  for (const auto& c : cases) {
    // Parsed as ordered_json, because a sorting json type would lose the key order compared below.
    auto args = Json::parse(c.args);
    auto item = build_queue_submission("quillrun", c.command, args);
    ASSERT_TRUE(item.has_value()) << c.args;
    EXPECT_EQ(item->dedupe_key, c.dedupe) << c.args;
    // The name is the title, or the url without one, followed by season and episode padded to two
    // digits: 1 and 2 give S01E02, 123 stays E123 and -1 becomes S-01. The key keeps the unpadded
    // numbers. A film with a season number gets the suffix too.
    EXPECT_EQ(item->display_name, c.name) << c.args;
    if (c.custom) {
      EXPECT_EQ(item->custom_data.dump(), c.custom) << c.args;
    }
    EXPECT_EQ(item->args.dump(), args.dump()) << c.args;  // passed on unchanged, key order kept
    EXPECT_EQ(item->command, c.command);
    EXPECT_EQ(item->plugin_id, "quillrun");
    EXPECT_EQ(item->status, download_queue::QueueItemStatus::Pending);
    EXPECT_EQ(item->attempts, 0u);
    EXPECT_EQ(item->max_attempts, 8u);
    // A new item is due at once. Equality of the three times also means they must come from one
    // clock reading, as separate readings could differ.
    EXPECT_EQ(item->created_at, item->next_attempt_at);
    EXPECT_EQ(item->created_at, item->updated_at);
    EXPECT_FALSE(item->last_error.has_value());
    EXPECT_FALSE(item->submitted_download_id.has_value());
  }
}

TEST(QueueAdapters, LookupsAndRefusals) {
  // Plugin names match by exact case, and a known plugin with an unknown or empty command gets the
  // same error as an unknown plugin.
  const std::pair<const char*, const char*> refused[] = {
      {"quillrun", "delete"}, {"Quillrun", "create_from_url"}, {"other", "create_from_url"}, {"quillrun", ""}};
  for (const auto& [plugin, command] : refused) {
    auto r = build_queue_submission(plugin, command, Json::object());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string("No download queue adapter registered for plugin '") + plugin + "' command '" +
                             command + "'");
  }
  EXPECT_EQ(download_queue::list_queue_adapters(), (std::vector<std::string>{"quillrun"}));
  EXPECT_FALSE(download_queue::find_queue_adapter("other").has_value());
  // The lookup yields a function that takes the plugin's reply and gives the id of the submitted
  // download.
  auto extract = download_queue::find_queue_adapter("quillrun");
  ASSERT_TRUE(extract.has_value());
  // The hash keeps its case behind the plugin prefix. A wrong type at any level, even an array as
  // the whole reply, must give nullopt and not throw.
  const std::pair<const char*, std::optional<std::string>> replies[] = {
      {R"({"details":{"info_hash":"AbC123"}})", "quillrun:AbC123"},
      {R"({"details":{"info_hash":5}})", std::nullopt},
      {R"({"details":"x"})", std::nullopt},
      {R"({"ok":true})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [reply, want] : replies) EXPECT_EQ((*extract)(Json::parse(reply)), want) << reply;
}

TEST(QueueAdapters, ItemIdsAreRandomVersion4Uuids) {
  // xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx, lower-case hexadecimal.
  auto well_formed = [](const std::string& id) {
    // The size test comes first so that the two indexes are in range. Index 14 opens the third
    // group (8 + 1 + 4 + 1) and index 19 the fourth (14 + 4 + 1).
    if (id.size() != 36 || id[14] != '4' || std::string_view("89ab").find(id[19]) == std::string_view::npos)
      return false;
    for (size_t i = 0; i < id.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both ways: for a hyphen out of place and for another character where a hyphen
      // belongs.
      if (dash != (id[i] == '-')) return false;
      if (!dash && std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = download_queue::new_uuid_v4();
    EXPECT_TRUE(well_formed(id)) << id;
    seen.insert(id);
  }
  // Shows that the checker can refuse: apart from the digit at index 14 this id is well formed.
  EXPECT_FALSE(well_formed("123e4567-e89b-12d3-a456-426614174000"));  // version 1
  // A repeated id would leave the set smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 200u);
  // Two requests for one url share their key, not their id.
  auto a = build_queue_submission("quillrun", "create_from_url", Json::parse(R"({"url":"u"})")).value();
  auto b = build_queue_submission("quillrun", "create_from_url", Json::parse(R"({"url":"u"})")).value();
  EXPECT_EQ(a.dedupe_key, b.dedupe_key);
  EXPECT_NE(a.id, b.id);
}

}  // namespace
}  // namespace vorn::testing::adapter_tests
