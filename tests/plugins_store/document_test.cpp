// The "registry.json" document: golden round trip, reader rules, times.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "plugin_store/store_document.hpp"
#include "plugin_store/store_document_writer.hpp"
#include "test_support.hpp"

using namespace vorn::plugins;
namespace json = vorn::json;

namespace {

// Builds a complete document around one plugin "p". The extra text is pasted in raw: plugin_fields
// lands inside the plugin record right after its health, and tail lands in the outer object after
// "plugins". Both must therefore start with a comma. Passing ,"version":"2" yields a record with
// two version keys, which is how the duplicate case is made.
std::string doc_with(const std::string& plugin_fields, const std::string& health = R"({"status":"healthy"})",
                     const std::string& tail = "") {
  // The placeholders are filled in the order health, plugin_fields, tail, which is not the
  // parameter order. Doubled braces are literal braces to fmt, while braces inside the arguments
  // are copied as they are, so the JSON passed in needs no doubling.
  return fmt::format(
      R"({{"safe_mode_active":false,"boot_journal":{{"boot_id":"1-2","status":"complete","host_phase":"complete"}},)"
      R"("plugins":{{"p":{{"id":"p","name":"P","version":"1","platform":"linux","arch":"x64","enabled":true,)"
      R"("activation":"active","source":"dev","install_date":"x","paths":{{"active":"/d/p"}},"health":{}{}}}}}{}}})",
      health, plugin_fields, tail);
}

// "ok" or the reader's message without its position.
std::string outcome(const std::string& text) {
  // Dropping the position lets the table below compare exact messages without counting columns.
  // Tests that print a failure use error().text() instead.
  auto r = read_store_document(text);
  return r ? "ok" : r.error().message();
}

}  // namespace

// Equality of bytes covers key order, spacing and which empty fields are written, so the fixture
// has to be in exactly the form the writer produces. Any change to that form needs a matching
// change to the fixture.
TEST(StoreDocument, GoldenRoundTripIsByteExact) {
  const std::string golden = store_test::fixture("golden_registry.json");
  auto doc = read_store_document(golden);
  ASSERT_TRUE(doc) << doc.error().text();
  const auto& glimpse = doc->plugins.at("vorn-glimpse");
  // 4294967295 is 2^32 - 1, the largest value a u32 holds. It proves the count survives both
  // reading and writing without turning negative or being clipped.
  EXPECT_EQ(glimpse.health.failure_count, 4294967295u);
  EXPECT_EQ(glimpse.health.extension, ExtensionHealth::failed("Extension failed to load"));
  EXPECT_EQ(doc->plugins.at("quillrun").plugin_api_version, 6u);
  auto written = write_store_document(*doc);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, golden);
}

// Each row feeds one text to the reader. Rows that remove or swap a key call doc_with("") twice,
// once to find the position and once to edit; both calls give equal text, so the position fits.
// The length must match the searched text, 15 for "enabled":true, and 19 for the install_date
// pair. If the template stops containing that text, find returns npos and replace throws
// out_of_range. Null is accepted per field: marketplace and plugin_api_version take it, while
// dependencies and extension refuse it.
TEST(StoreDocument, ReaderCases) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  } cases[] = {
      {"minimal plugin", doc_with(""), "ok"},
      {"required key missing", doc_with("").replace(doc_with("").find(R"("enabled":true,)"), 15, ""),
       "missing field `enabled`"},
      {"install_date missing",
       doc_with("").replace(doc_with("").find(R"("install_date":"x",)"), 19, ""), "missing field `install_date`"},
      {"install_date is plain text", doc_with(""), "ok"},
      {"null for a defaultable key", doc_with(R"(,"marketplace":null,"plugin_api_version":null)"), "ok"},
      {"null for a defaulted list", doc_with(R"(,"dependencies":null)"), "invalid type: null, expected a sequence"},
      {"null quarantine reason", doc_with("", R"({"status":"healthy","quarantine_reason":null})"), "ok"},
      {"null extension", doc_with("", R"({"status":"healthy","extension":null})"),
       "invalid type: null, expected internally tagged enum ExtensionHealth"},
      {"extension tag last", doc_with("", R"({"status":"healthy","extension":{"message":"m","state":"failed"}})"),
       "ok"},
      {"extension failed without message", doc_with("", R"({"status":"healthy","extension":{"state":"failed"}})"),
       "missing field `message`"},
      {"extension without state", doc_with("", R"({"status":"healthy","extension":{}})"), "missing field `state`"},
      {"extension unknown state", doc_with("", R"({"status":"healthy","extension":{"state":"gone"}})"),
       "unknown variant `gone`, expected one of `not_bundled`, `loaded`, `failed`"},
      {"duplicate key in a record", doc_with(R"(,"version":"2")"), "duplicate field `version`"},
      {"alias of failure_count", doc_with("", R"({"status":"quarantined","consecutive_boot_failures":2})"), "ok"},
      {"alias and key together",
       doc_with("", R"({"status":"quarantined","failure_count":1,"consecutive_boot_failures":2})"),
       "duplicate field `failure_count`"},
      {"bad enumeration value", doc_with("").replace(doc_with("").find("\"active\","), 9, "\"Active\","),
       "unknown variant `Active`, expected one of `active`, `pending_restart`"},
      {"u32 out of range", doc_with(R"(,"plugin_api_version":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", doc_with("", R"({"status":"healthy","failure_count":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {"unknown keys anywhere", doc_with(R"(,"extra":{"a":[1,2]})", R"({"status":"healthy","x":null})",
                                         R"(,"more":true)"),
       "ok"},
      {"array form of a record", doc_with("", R"(["healthy",{"state":"loaded"},3])"), "ok"},
      {"array form too short", doc_with("", R"([])"), "invalid length 0, expected struct PluginHealth with 7 elements"},
      {"boot journal without host_phase",
       R"({"safe_mode_active":false,"boot_journal":{"boot_id":"1","status":"complete"},"plugins":{}})",
       "missing field `host_phase`"},
      {"bad time", doc_with("", R"({"status":"healthy","quarantined_at":"yesterday"})"),
       "invalid RFC 3339 date and time `yesterday`"},
      {"trailing text", doc_with("") + " {}", "trailing characters"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row name says
  // which one differed.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.name;
}

// Reads a document with several keys left out, then checks both the values filled in and which of
// them appear when it is written again.
TEST(StoreDocument, DefaultsAndLeaveOutRules) {
  // The key "p" appears twice under "plugins". There the keys are plugin ids and a repeat is
  // accepted, unlike a repeated field inside a record, which is an error. The first entry differs
  // in id and name, so the test can tell which of the two survived.
  auto doc = read_store_document(
      R"({"safe_mode_active":true,"boot_journal":{"boot_id":"1-2","status":"in_progress","host_phase":"host_setup"},)"
      R"("plugins":{"p":{"id":"other","name":"P","version":"1","platform":"linux","arch":"x64","enabled":true,)"
      R"("activation":"active","source":"dev","install_date":"x","paths":{"active":"/d/p"},)"
      R"("health":{"status":"quarantined","consecutive_boot_failures":2}},)"
      R"("p":{"id":"p","name":"Later","version":"1","platform":"linux","arch":"x64","enabled":true,)"
      R"("activation":"active","source":"dev","install_date":"x","paths":{"active":"/d/p"},)"
      R"("health":{"status":"quarantined","consecutive_boot_failures":2}}}})");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_FALSE(doc->safe_mode_from_boot_crash);
  EXPECT_TRUE(doc->update_journal.empty());
  EXPECT_TRUE(doc->boot_journal.entries.empty());
  ASSERT_EQ(doc->plugins.size(), 1u);
  EXPECT_EQ(doc->plugins.at("p").name, "Later");  // a repeated plugin id: the later entry wins
  // The input spells this count consecutive_boot_failures; the written text below uses
  // failure_count, so the alias is accepted on reading but not kept.
  EXPECT_EQ(doc->plugins.at("p").health.failure_count, 2u);
  auto text = json::to_text(*doc);
  ASSERT_TRUE(text);
  // Absent optionals are not all treated alike. last_error, last_success_at and quarantined_at are
  // written as null, while quarantine_reason, marketplace and plugin_api_version are left out
  // altogether. Lists stay as [] even when empty.
  EXPECT_EQ(*text,
            R"({"safe_mode_active":true,"safe_mode_from_boot_crash":false,)"
            R"("boot_journal":{"boot_id":"1-2","status":"in_progress","host_phase":"host_setup","entries":[]},)"
            R"("plugins":{"p":{"id":"p","name":"Later","version":"1","platform":"linux","arch":"x64",)"
            R"("enabled":true,"activation":"active","source":"dev","install_date":"x","paths":{"active":"/d/p"},)"
            R"("health":{"status":"quarantined","extension":{"state":"not_bundled"},"failure_count":2,)"
            R"("last_error":null,"last_success_at":null,"quarantined_at":null},"dependencies":[],)"
            R"("granted_permissions":[]}},"update_journal":[]})");
  // The id inside an entry is not compared with its key.
  auto other = read_store_document(doc_with("").replace(doc_with("").find(R"("id":"p")"), 8, R"("id":"q")"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->plugins.at("p").id, "q");
}

TEST(StoreDocument, TimesAndUpdateRecords) {
  UpdateRecord r;
  r.tx_id = "t";
  r.plugin_id = "p";
  r.to_version = "2";
  r.phase = UpdatePhase::surfaced;
  // The offset is folded into UTC on reading: 12:00 at +02:00 becomes 10:00Z in the text below.
  // 1714557600 is that same instant in seconds.
  auto start = json::parse_rfc3339("2024-05-01T12:00:00+02:00");
  ASSERT_TRUE(start);
  r.started_at = *start;
  // The second member is nanoseconds. 1000 of them are one microsecond and are written as .000001,
  // while a whole second gets no fraction at all.
  r.updated_at = json::UtcTime{1714557600, 1000};
  EXPECT_EQ(*json::to_text(r),
            R"({"txId":"t","pluginId":"p","toVersion":"2","phase":"surfaced","restartAttempted":false,)"
            R"("startedAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00.000001Z"})");
  // This form includes the JSON quotes, so it can be placed straight into a document. variant_name
  // below gives the bare CamelCase name instead.
  EXPECT_EQ(enum_json_string(UpdateOutcome::staged_for_restart), "\"staged_for_restart\"");
  EXPECT_EQ(enum_json_string(UpdateRecovery::reinstall), "\"reinstall\"");
  EXPECT_EQ(variant_name(UpdatePhase::surfaced), "Surfaced");
  EXPECT_EQ(variant_name(HostPhase::webview_ready), "WebviewReady");
  // Install dates have their own format: 120'000'000 nanoseconds become .120 and the zone is
  // written as +00:00, not Z.
  EXPECT_EQ(install_date_text(json::UtcTime{1714557600, 120'000'000}), "2024-05-01T10:00:00.120+00:00");
  PluginHealth h;
  h.extension = ExtensionHealth::failed("x");
  EXPECT_EQ(json::debug_text(h),
            "PluginHealth { status: healthy, extension: Failed { message: \"x\" }, failure_count: 0, "
            "quarantine_reason: None, last_error: None, last_success_at: None, quarantined_at: None }");
}

// Health status and activation are not set here but still appear in the text, as healthy and
// active, so their defaults are part of the expected form.
TEST(StoreDocument, InstalledPluginInfoIsCompactCamelCase) {
  InstalledPluginInfo i;
  i.id = "p";
  i.name = "P";
  i.version = "1";
  i.enabled = true;
  i.install_date = "d";
  i.plugin_path = "/x/p";
  i.platform = "linux";
  i.arch = "x64";
  i.readiness = PluginReadiness::pending_restart;
  i.source = PluginSource::bundled;
  i.loaded_version = "1";
  EXPECT_EQ(*json::to_text(i),
            R"({"id":"p","name":"P","version":"1","enabled":true,"installDate":"d","pluginPath":"/x/p",)"
            R"("platform":"linux","arch":"x64","healthStatus":"healthy","activation":"active",)"
            R"("readiness":"pending_restart","loadedVersion":"1","source":"bundled"})");
}

TEST(StoreDocument, PathsThatAreNotUtf8CannotBeWritten) {
  PluginStoreData d = PluginStoreData::empty();
  // The byte 0xff cannot occur in UTF-8, yet a Linux file name may contain it. Storing the path
  // succeeds; the error comes only when the document is turned into text.
  d.plugins["p"] = store_test::make_plugin("p", "/tmp/\xff");
  auto r = write_store_document(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
}

// One writer carried through a run of changes writes, at every step, what a
// fresh write of the same document writes: no entry's old text outlives a
// change to it, a removal, or a new journal.
TEST(StoreDocument, WriterKeepsTextOnlyOfUnchangedEntries) {
  auto golden = read_store_document(store_test::fixture("golden_registry.json"));
  ASSERT_TRUE(golden) << golden.error().text();
  // One document is carried through all the steps and never reset, so the order of the table
  // matters: the health change and the removal need the plugins that the golden step brought in,
  // and replacing the last journal step needs an entry to replace.
  PluginStoreData d = PluginStoreData::empty();
  const auto step = [](const char* plugin, const char* word) {
    return PluginJournalEntry{plugin, word, UtcTime::now()};
  };
  struct Change {
    const char* name;
    // Each change edits the document in place and tells the writer nothing. The writer has to
    // notice what differs by itself.
    std::function<void(PluginStoreData&)> apply;
  } changes[] = {
      {"empty store", [](PluginStoreData&) {}},
      {"golden document", [&](PluginStoreData& x) { x = *golden; }},
      {"written again unchanged", [](PluginStoreData&) {}},
      {"one plugin's health changed",
       [](PluginStoreData& x) { x.plugins.begin()->second.health.last_error = "dlopen failed"; }},
      {"a plugin removed", [](PluginStoreData& x) { x.plugins.erase(x.plugins.begin()); }},
      {"a plugin whose id needs escaping", [](PluginStoreData& x) {
         // The id contains a quote, a non-ASCII letter and a backslash, so its text as an object
         // key differs from the id in memory.
         x.plugins["q\"\u00e9\\"] = store_test::make_plugin("q\"\u00e9\\", "/d/q");
       }},
      {"journal steps appended", [&](PluginStoreData& x) {
         x.boot_journal.entries.push_back(step("p", "plugin:dlopen"));
         x.boot_journal.entries.push_back(step("p", "plugin:loaded"));
       }},
      {"the last step replaced", [&](PluginStoreData& x) { x.boot_journal.entries.back() = step("p", "plugin:init"); }},
      {"flags and phase", [](PluginStoreData& x) {
         x.safe_mode_active = true;
         x.boot_journal.host_phase = HostPhase::post_init;
       }},
      {"a fresh journal", [](PluginStoreData& x) { x.boot_journal.begin(); }},
      {"every plugin removed", [](PluginStoreData& x) { x.plugins.clear(); }},
      {"a plugin back", [](PluginStoreData& x) { x.plugins["p"] = store_test::make_plugin("p", "/d/p"); }},
  };
  // The writer must live outside the loop; one made per step would have no earlier text to reuse,
  // and the comparison would prove nothing.
  StoreDocumentWriter writer;
  for (const auto& change : changes) {
    change.apply(d);
    // write_store_document takes only the document, with no writer to carry over, which makes it
    // the reference for each step.
    auto expected = write_store_document(d);
    ASSERT_TRUE(expected) << change.name;
    auto written = writer.write(d);
    ASSERT_TRUE(written) << change.name << ": " << written.error().text();
    EXPECT_EQ(*written, *expected) << change.name;
  }
  // An entry that cannot be written fails as a fresh write does, and the
  // writer recovers once it is mended.
  d.plugins["bad"] = store_test::make_plugin("bad", "/tmp/\xff");
  // The bad entry fails the whole write, so no partial text is returned. The other plugin in the
  // document is unchanged and still has to come out right after the mend.
  auto refused = writer.write(d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), write_store_document(d).error().message());
  d.plugins["bad"] = store_test::make_plugin("bad", "/tmp/ok");
  EXPECT_EQ(*writer.write(d), *write_store_document(d));
}
