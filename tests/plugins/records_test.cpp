// Records that cross the plugin boundary: plugin metadata, DownloadInfo and
// the plugin command error, as tables of read and write cases.

#include <gtest/gtest.h>

#include "downloads/download_info.hpp"
#include "plugin_host/metadata.hpp"
#include "plugin_host/registry/command_error.hpp"

namespace vorn::plugins {
namespace {

// The five members that the cases below treat as required, without braces so that meta() can
// append to them. Empty strings count as present: description may be "" but neither missing nor
// null.
constexpr const char* kBase = R"("id":"p","name":"P","version":"1","description":"","author":"")";

// Appends extra after the base members, so naming a base member again yields a duplicate key:
// meta() with "name":"P" holds name twice, which is how the duplicate case is made.
std::string meta(const std::string& extra = "") {
  return std::string("{") + kBase + (extra.empty() ? "" : "," + extra) + "}";
}

// One input and its expected outcome, shared by the metadata and the download tables. Only the
// start of the error is compared, so whatever the parser adds after it, such as a position, is
// left open.
struct ReadCase {
  std::string text;
  std::string error_start;  // empty: reads
};

TEST(MetadataRecords, ReadCases) {
  // The cases pair up around each limit. A priority of -7 reads, while 1.5 is refused as a float
  // and 3000000000 as over 2147483647, the largest signed 32-bit integer. Trailing whitespace
  // reads, a trailing x does not. Null is accepted for i18n but not for capabilities, and unknown
  // members are skipped whatever they hold.
  const std::vector<ReadCase> cases = {
      {meta(), ""},
      {R"({"name":"P","version":"1","author":""})", "missing field `id`"},
      {R"({"id":"p","name":"P","version":"1","author":""})", "missing field `description`"},
      {R"({"id":"p","name":"P","version":"1","description":null,"author":""})", "invalid type: null"},
      {meta(R"("extensions":{"componentSlots":[{"id":"a","slot":"s","exportName":"E","priority":1.5}]})"),
       "invalid type: floating point `1.5`"},
      {meta(R"("extensions":{"componentSlots":[{"id":"a","slot":"s","exportName":"E","priority":3000000000}]})"),
       "invalid value: integer `3000000000`"},
      {meta(R"("extensions":{"componentSlots":[{"id":"a","slot":"s","exportName":"E","priority":-7}]})"), ""},
      {meta(R"("name":"P")"), "duplicate field `name`"},
      {meta() + " x", "trailing characters"},
      {meta() + " \n", ""},
      {meta(R"("capabilities":null)"), "invalid type: null"},
      {meta(R"("i18n":null,"remoteCommandProxy":{"x":1},"unknown":[1,{"a":2}])"), ""},
      {meta(R"("i18n":{"translationsPath":"t"})"), "missing field `namespace`"},
      {meta(R"("extensions":{"settings":[{"mode":"m"}]})"), "invalid type: "},  // one object, not a list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_plugin_metadata(c.text);
    if (c.error_start.empty()) {
      // The text after << is evaluated only when the check fails, so error() is not called on a
      // successful read.
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      // Has to be fatal, since the next line calls error(), which a successful read does not have.
      // It also ends the test, leaving later cases unrun, whereas a failed EXPECT goes on to the
      // next one.
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << r.error().text();
    }
  }
}

TEST(MetadataRecords, WriteCases) {
  // Output has a fixed member order and fills in defaults: capabilities appears with four false
  // flags and platforms as [] even when the input had neither. The proxy is written only if it was
  // given; {"localCommands":["a"]} gains "enabled":false, while {"enabled":true} gains no
  // localCommands.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {meta(),
       R"({"id":"p","name":"P","version":"1","description":"","author":"","capabilities":{"providesDownloads":false,"providesStreaming":false,"providesSearch":false,"providesCasting":false},"platforms":[]})"},
      {meta(R"("remote_command_proxy":{"enabled":true},"platforms":["linux"])"),
       R"({"id":"p","name":"P","version":"1","description":"","author":"","capabilities":{"providesDownloads":false,"providesStreaming":false,"providesSearch":false,"providesCasting":false},"remote_command_proxy":{"enabled":true},"platforms":["linux"]})"},
      {meta(R"("remote_command_proxy":{"localCommands":["a"]})"),
       R"({"id":"p","name":"P","version":"1","description":"","author":"","capabilities":{"providesDownloads":false,"providesStreaming":false,"providesSearch":false,"providesCasting":false},"remote_command_proxy":{"enabled":false,"localCommands":["a"]},"platforms":[]})"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    auto r = read_plugin_metadata(in);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(metadata_to_value(*r).dump(), out);
    // Reading the written form back must give an equal record, so a default that the writer
    // spelled out means the same as the member left out of the input.
    auto again = read_plugin_metadata(metadata_to_value(*r).dump());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *r);
  }
}

// The nine members a download record cannot do without. 33.3 has no exact float value, which makes
// the two written forms differ in WriteCases, and createdAt is negative to show that the field is
// signed.
constexpr const char* kInfoBase =
    R"("id":"s1","pluginId":"quillrun","name":"n","status":"downloading","progressPercent":33.3,)"
    R"("downloadedBytes":10,"downloadSpeed":2,"uploadSpeed":0,"createdAt":-5)";

std::string info(const std::string& extra = "") {
  return std::string("{") + kInfoBase + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(DownloadInfoRecord, ReadCases) {
  // Optional members differ in how they treat null: totalBytes, etaSeconds and customData accept
  // it, but averageDownloadSpeed may only be left out. Integer fields refuse even 1.0, and
  // downloadedBytes refuses -1. The row with "Completed" fails on createdAt 1.5 and not on its
  // status, so that spelling is accepted, while "COMPLETED" is an unknown variant.
  const std::vector<ReadCase> cases = {
      {info(), ""},
      {R"({"pluginId":"q"})", "missing field `id`"},
      {R"({"id":"s","pluginId":"q","name":"n","status":"queued","downloadedBytes":0,"downloadSpeed":0,"uploadSpeed":0,"createdAt":0})",
       "missing field `progressPercent`"},
      {R"({"id":"s","pluginId":"q","name":"n","status":"queued","progressPercent":1,"downloadedBytes":0,"downloadSpeed":0,"uploadSpeed":0})",
       "missing field `createdAt`"},
      {info(R"("averageDownloadSpeed":null)"), "invalid type: null"},
      {info(R"("totalBytes":null,"etaSeconds":null,"customData":null)"), ""},
      {info(R"("id":"again")"), "duplicate field `id`"},
      {std::string("{") + kInfoBase + R"(,"downloadedBytes":1})", "duplicate field `downloadedBytes`"},
      {R"({"id":"s","pluginId":"q","name":"n","status":"queued","progressPercent":1,"downloadedBytes":1.0,"downloadSpeed":0,"uploadSpeed":0,"createdAt":0})",
       "invalid type: floating point `1.0`"},
      {R"({"id":"s","pluginId":"q","name":"n","status":"queued","progressPercent":1,"downloadedBytes":-1,"downloadSpeed":0,"uploadSpeed":0,"createdAt":0})",
       "invalid value: integer `-1`"},
      {R"({"id":"s","pluginId":"q","name":"n","status":"Completed","progressPercent":1,"downloadedBytes":1,"downloadSpeed":0,"uploadSpeed":0,"createdAt":1.5})",
       "invalid type: floating point `1.5`"},
      {R"({"id":"s","pluginId":"q","name":"n","status":"COMPLETED","progressPercent":1,"downloadedBytes":1,"downloadSpeed":0,"uploadSpeed":0,"createdAt":1})",
       "unknown variant `COMPLETED`"},
      {info() + " trailing", "trailing characters"},
      {"[1]", "invalid type: sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_download_info(c.text);
    if (c.error_start.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << r.error().text();
    }
  }
}

// One input with both of its outputs: text is the string written directly, value is the dump of
// the JSON tree. They differ only where progressPercent is not exactly representable as a float,
// so 50.0 is the same in both and 33.3 becomes 33.29999923706055 in the tree.
TEST(DownloadInfoRecord, WriteCases) {
  struct WriteCase {
    std::string in;
    std::string text;
    std::string value;
  };
  // Absent optional members are written out, averageDownloadSpeed as 0 and the others as null. The
  // record's own members come in a fixed order, but customData keeps the order it arrived in, b
  // before a in the last row.
  const std::vector<WriteCase> cases = {
      {info(),
       R"({"id":"s1","pluginId":"quillrun","name":"n","status":"downloading","progressPercent":33.3,"downloadedBytes":10,"totalBytes":null,"downloadSpeed":2,"averageDownloadSpeed":0,"uploadSpeed":0,"etaSeconds":null,"createdAt":-5,"customData":null})",
       R"({"id":"s1","pluginId":"quillrun","name":"n","status":"downloading","progressPercent":33.29999923706055,"downloadedBytes":10,"totalBytes":null,"downloadSpeed":2,"averageDownloadSpeed":0,"uploadSpeed":0,"etaSeconds":null,"createdAt":-5,"customData":null})"},
      // The text form writes the f32's own digits, the tree form those of its widening.
      {R"({"id":"s","pluginId":"p","name":"n","status":"queued","progressPercent":0.1,"downloadedBytes":0,"downloadSpeed":0,"uploadSpeed":0,"createdAt":0})",
       R"({"id":"s","pluginId":"p","name":"n","status":"queued","progressPercent":0.1,"downloadedBytes":0,"totalBytes":null,"downloadSpeed":0,"averageDownloadSpeed":0,"uploadSpeed":0,"etaSeconds":null,"createdAt":0,"customData":null})",
       R"({"id":"s","pluginId":"p","name":"n","status":"queued","progressPercent":0.10000000149011612,"downloadedBytes":0,"totalBytes":null,"downloadSpeed":0,"averageDownloadSpeed":0,"uploadSpeed":0,"etaSeconds":null,"createdAt":0,"customData":null})"},
      // Member order of the input does not matter; 50 keeps a fraction; 0 stays 0.
      {R"({"customData":{"b":[1,[2,{"c":null}]],"a":"x"},"createdAt":7,"uploadSpeed":1,"etaSeconds":3,"averageDownloadSpeed":4,"downloadSpeed":5,"totalBytes":0,"downloadedBytes":6,"progressPercent":50,"status":"Completed","name":"n","pluginId":"p","id":"i"})",
       R"({"id":"i","pluginId":"p","name":"n","status":"completed","progressPercent":50.0,"downloadedBytes":6,"totalBytes":0,"downloadSpeed":5,"averageDownloadSpeed":4,"uploadSpeed":1,"etaSeconds":3,"createdAt":7,"customData":{"b":[1,[2,{"c":null}]],"a":"x"}})",
       R"({"id":"i","pluginId":"p","name":"n","status":"completed","progressPercent":50.0,"downloadedBytes":6,"totalBytes":0,"downloadSpeed":5,"averageDownloadSpeed":4,"uploadSpeed":1,"etaSeconds":3,"createdAt":7,"customData":{"b":[1,[2,{"c":null}]],"a":"x"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = read_download_info(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto text = download_info_to_text(*r);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(download_info_to_value(*r).dump(), c.value);
    // The short digits must be enough to restore the same float: 33.3 parses back to the value it
    // was written from, so the records compare equal.
    auto again = read_download_info(*text);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *r);
  }
}

TEST(DownloadInfoRecord, FloatTextsAndPayload) {
  // Whole values keep a fraction, so a reader still sees a float. Negative zero keeps its sign,
  // small values use an exponent, and infinity and NaN become null because JSON has no number for
  // them.
  EXPECT_EQ(f32_json_text(50.0f), "50.0");
  EXPECT_EQ(f32_json_text(33.3f), "33.3");
  EXPECT_EQ(f32_json_text(0.1f), "0.1");
  EXPECT_EQ(f32_json_text(-0.0f), "-0.0");
  EXPECT_EQ(f32_json_text(1e-7f), "1e-7");
  EXPECT_EQ(f32_json_text(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(f32_json_text(std::numeric_limits<float>::quiet_NaN()), "null");

  auto r = read_download_info(info());
  ASSERT_TRUE(r);
  // Set on the record directly, as JSON text cannot carry a NaN. Both the text and the tree inside
  // the payload must then show null.
  r->progress_percent = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(download_info_to_text(*r)->find(R"("progressPercent":null)") != std::string::npos);
  auto payload = download_update_payload(*r);
  std::vector<std::string> keys;
  for (const auto& [k, _] : payload.items()) keys.push_back(k);
  // Compares the keys as a list, so their order in the payload is checked as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "pluginId", "info", "timestamp"}));
  EXPECT_EQ(payload["sessionId"], "s1");
  EXPECT_EQ(payload["pluginId"], "quillrun");
  EXPECT_TRUE(payload["info"]["progressPercent"].is_null());
  // Only a lower bound, since the value changes with the clock. It catches a zero or unset
  // timestamp but does not tell seconds from milliseconds.
  EXPECT_GT(payload["timestamp"].get<std::int64_t>(), 1'600'000'000);
}

TEST(PluginCommandErrorRecord, JsonAndTextForms) {
  struct Case {
    PluginCommandError error;
    std::string json;
    std::string text;
  };
  // Extra JSON members depend on the code: timeoutMs comes with timeout, reason and pluginId with
  // blocked. The display form puts the duration in its prefix but drops the block reason, so a
  // disabled plugin and a pending restart differ there only by message. In the not-found row JSON
  // escapes the quotes and the newline, while the display form keeps them raw.
  const std::vector<Case> cases = {
      {PluginCommandError::timeout("Plugin 'p' command 'c' timed out after 30000ms", 30000),
       R"({"code":"timeout","message":"Plugin 'p' command 'c' timed out after 30000ms","timeoutMs":30000})",
       "timeout (30000ms): Plugin 'p' command 'c' timed out after 30000ms"},
      {PluginCommandError::blocked("Plugin 'p' is disabled", PluginBlockKind::disabled, "p"),
       R"({"code":"blocked","message":"Plugin 'p' is disabled","reason":"disabled","pluginId":"p"})",
       "blocked: Plugin 'p' is disabled"},
      {PluginCommandError::not_found("say \"hi\"\nthere"), R"({"code":"not-found","message":"say \"hi\"\nthere"})",
       "not-found: say \"hi\"\nthere"},
      {PluginCommandError::panic("x"), R"({"code":"panic","message":"x"})", "panic: x"},
      {PluginCommandError::quarantined("x"), R"({"code":"quarantined","message":"x"})", "quarantined: x"},
      {PluginCommandError::invalid_id("x"), R"({"code":"invalid-id","message":"x"})", "invalid-id: x"},
      {registry_lock_error("poisoned lock: another task failed inside"),
       R"({"code":"lock","message":"Failed to lock registry: poisoned lock: another task failed inside"})",
       "lock: Failed to lock registry: poisoned lock: another task failed inside"},
      {PluginCommandError::lifecycle("x"), R"({"code":"lifecycle","message":"x"})", "lifecycle: x"},
      {PluginCommandError::unknown("x"), R"({"code":"unknown","message":"x"})", "unknown: x"},
      {PluginCommandError::blocked("m", PluginBlockKind::pending_restart, "p"),
       R"({"code":"blocked","message":"m","reason":"pending-restart","pluginId":"p"})", "blocked: m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compared as a string, so member order and the absence of spaces are part of what is checked.
    EXPECT_EQ(plugin_error_to_ipc(c.error), c.json);
    EXPECT_EQ(c.error.display(), c.text);
  }
  // A message the writer refuses (not UTF-8) falls back to the text form.
  EXPECT_EQ(plugin_error_to_ipc(PluginCommandError::panic("bad \xff")), "panic: bad \xff");
}

}  // namespace
}  // namespace vorn::plugins
