/*
 * These tests pin the exact text vorn::client reads and writes for server events, so a change of
 * one byte in the output or an error message fails them. Two large tables send JSON through
 * deserialize_server_event and, where that succeeds, back through serialize_server_event. The
 * remaining tests build or inspect typed values directly, covering number rounding, null handling,
 * the debug text and the session envelope around an event. The tests share no state and can run in
 * any order; only the two small helpers below are common to them.
 */
#include <vorn/client/server_event.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

using namespace vorn::client;

namespace {

// Folds both outcomes into one string, so a table row needs a single comparison. A successful read
// is written back as JSON, and a failed one becomes "error: " plus the reader's text, which cannot
// be confused with JSON output because that starts with a brace.
std::string read_back(std::string_view text) {
  auto r = deserialize_server_event(text);
  return r ? serialize_server_event(*r) : "error: " + r.error();
}

// Balanced brackets: 2 gives "[[]]". The parentheses around the count and character matter, since
// braces would select std::string's initializer-list constructor instead of the repeat-count one.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

// Every tag read and written back, with the normalisations a read-then-write
// makes: "type" first, declaration order, unknown keys dropped, omitted
// members left out, FfmpegDownload's optionals as null, enumerations from
// their map form, integers for floats with a fraction, escapes rewritten,
// the array form written as an object.
TEST(ServerEvents, EveryTagReadsAndWritesBack) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"type":"libraryUpdate","libraryId":"1","filesAdded":18446744073709551615,"filesRemoved":0,"timestamp":-9223372036854775808})",
       R"({"type":"libraryUpdate","libraryId":"1","filesAdded":18446744073709551615,"filesRemoved":0,"timestamp":-9223372036854775808})"},
      {R"({"timestamp":3,"action":"created","libraryId":"1","type":"libraryChanged"})",
       R"({"type":"libraryChanged","action":"created","libraryId":"1","timestamp":3})"},
      {R"({"type":"libraryChanged","action":"x","libraryId":"1","libraryName":"N","libraryPath":null,"enabled":false,"timestamp":3})",
       R"({"type":"libraryChanged","action":"x","libraryId":"1","libraryName":"N","enabled":false,"timestamp":3})"},
      {R"({"libraryId":"7","type":"scanStarted"})", R"({"type":"scanStarted","libraryId":"7"})"},
      {R"({"type":"scanProgress","libraryId":"3","filesScanned":10,"totalFiles":null})",
       R"({"type":"scanProgress","libraryId":"3","filesScanned":10})"},
      {R"({"type":"scanProgress","libraryId":"3","filesScanned":4294967295,"totalFiles":40,"currentFile":"a/b"})",
       R"({"type":"scanProgress","libraryId":"3","filesScanned":4294967295,"totalFiles":40,"currentFile":"a/b"})"},
      {R"({"type":"enrichmentStarted","libraryId":"1","total":5})", R"({"type":"enrichmentStarted","libraryId":"1","total":5})"},
      {R"({"type":"enrichmentBatch","libraryId":"1","completed":1,"total":2,"paths":[]})",
       R"({"type":"enrichmentBatch","libraryId":"1","completed":1,"total":2})"},
      {R"({"type":"enrichmentBatch","libraryId":"1","completed":1,"total":2,"paths":["a","b"]})",
       R"({"type":"enrichmentBatch","libraryId":"1","completed":1,"total":2,"paths":["a","b"]})"},
      {R"({"type":"enrichmentCompleted","libraryId":"1","completed":4,"skipped":true})",
       R"({"type":"enrichmentCompleted","libraryId":"1","completed":4,"skipped":true})"},
      {R"({"type":"matchingUnavailable","libraryId":"1","completed":0,"total":9})",
       R"({"type":"matchingUnavailable","libraryId":"1","completed":0,"total":9})"},
      {R"({"type":"analysisStarted","total":2})", R"({"type":"analysisStarted","total":2})"},
      {R"({"type":"analysisProgress","analyzed":1,"failed":0,"total":2,"currentFile":"f"})",
       R"({"type":"analysisProgress","analyzed":1,"failed":0,"total":2,"currentFile":"f"})"},
      {R"({"type":"analysisCompleted","analyzed":2,"failed":1,"total":3,"extra":null})",
       R"({"type":"analysisCompleted","analyzed":2,"failed":1,"total":3})"},
      {R"({"type":"ffmpegDownload","state":"downloading","timestamp":1})",
       R"({"type":"ffmpegDownload","state":"downloading","progress":null,"error":null,"speed":null,"eta":null,"timestamp":1})"},
      {R"({"type":"ffmpegDownload","state":{"paused":null},"progress":0.5,"timestamp":42})",
       R"({"type":"ffmpegDownload","state":"paused","progress":0.5,"error":null,"speed":null,"eta":null,"timestamp":42})"},
      {R"({"type":"ffmpegDownload","state":"error","progress":0.1,"error":"disk","speed":5,"eta":1e300,"timestamp":1})",
       R"({"type":"ffmpegDownload","state":"error","progress":0.1,"error":"disk","speed":5.0,"eta":1e+300,"timestamp":1})"},
      {R"({"type":"ffmpegDownload","state":"cancelled","progress":3.4028235e38,"speed":0.1,"eta":-2.5,"timestamp":1})",
       R"({"type":"ffmpegDownload","state":"cancelled","progress":3.4028235e+38,"error":null,"speed":0.1,"eta":-2.5,"timestamp":1})"},
      {R"({"type":"streamReady","itemId":"9","timestamp":5,"extra":[1,{}]})", R"({"type":"streamReady","itemId":"9","timestamp":5})"},
      {R"({"type":"trickplayProgress","mediaId":"m","trackId":"t","sealedTiles":1,"tileCount":2,"sheetsSealed":3,"sheetCount":4,"status":"done"})",
       R"({"type":"trickplayProgress","mediaId":"m","trackId":"t","sealedTiles":1,"tileCount":2,"sheetsSealed":3,"sheetCount":4,"status":"done"})"},
      {R"({"type":"trickplayProgress","mediaId":"m","trackId":"t","sealedTiles":0,"tileCount":0,"sheetsSealed":0,"sheetCount":0,"status":{"error":null},"error":"bad"})",
       R"({"type":"trickplayProgress","mediaId":"m","trackId":"t","sealedTiles":0,"tileCount":0,"sheetsSealed":0,"sheetCount":0,"status":"error","error":"bad"})"},
      {R"({"type":"connected","extra":true})", R"({"type":"connected"})"},
      {R"({"type":"shutdown","libraryId":5})", R"({"type":"shutdown"})"},
      // Array forms: omitted members may be left off the end.
      {R"(["scanStarted","7"])", R"({"type":"scanStarted","libraryId":"7"})"},
      {R"(["scanProgress","3",1])", R"({"type":"scanProgress","libraryId":"3","filesScanned":1})"},
      {R"(["scanProgress","3",1,null,"f"])", R"({"type":"scanProgress","libraryId":"3","filesScanned":1,"currentFile":"f"})"},
      {R"(["enrichmentBatch","1",1,2])", R"({"type":"enrichmentBatch","libraryId":"1","completed":1,"total":2})"},
      {R"(["ffmpegDownload","complete",null,null,null,null,7])",
       R"({"type":"ffmpegDownload","state":"complete","progress":null,"error":null,"speed":null,"eta":null,"timestamp":7})"},
      {R"(["connected"])", R"({"type":"connected"})"},
      {R"(["shutdown"])", R"({"type":"shutdown"})"},
      // Texts: escapes normalised, "/" and non-ASCII kept, control characters as \u00xx.
      {R"({"type":"scanStarted","libraryId":"\u0041\/\u00e9\ud83d\ude00\u001f\b\t\n\f\r\"\\"})",
       "{\"type\":\"scanStarted\",\"libraryId\":\"A/\xc3\xa9\xf0\x9f\x98\x80\\u001f\\b\\t\\n\\f\\r\\\"\\\\\"}"},
      {" \t\r\n{\"type\":\"shutdown\"}\n ", R"({"type":"shutdown"})"},
  };
  // EXPECT rather than ASSERT lets the later rows run after a mismatch, and streaming the input
  // names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(read_back(c.in), c.out) << c.in;
}

// Errors found while the message and its tag are read carry a line and column; errors in the
// payload of a known tag carry none. Columns count from 1 and point at the last character
// consumed: in {"type":"nope"} the value's closing quote is column 14. A number ends only when the
// next character is seen, so {"type":5} reports column 10, the brace, while a bare 3 at the end of
// input reports column 1.
TEST(ServerEvents, EveryFailureText) {
  // Unknown-tag messages list the accepted tags in this fixed order, so adding, renaming or moving
  // a tag changes the expected text of each row that uses this string.
  const std::string all_tags =
      "`libraryUpdate`, `libraryChanged`, `scanStarted`, `scanProgress`, `enrichmentStarted`, `enrichmentBatch`, "
      "`enrichmentCompleted`, `matchingUnavailable`, `analysisStarted`, `analysisProgress`, `analysisCompleted`, "
      "`ffmpegDownload`, `streamReady`, `trickplayProgress`, `connected`, `shutdown`";
  // Shared by the rows with a bad download state, whether it is given as a string or as the single
  // key of a map. Both forms must produce the same list.
  const std::string states = "`downloading`, `installing`, `complete`, `error`, `paused`, `cancelled`";
  // `error` leaves out the "error: " prefix that read_back adds. The nesting rows fix the limit:
  // the 128th open level fails. With {"a": in front, the object is level one and its first bracket
  // stands at column 6, so the 127th bracket, at column 132, is the one rejected. In the array
  // forms the reported length leaves out the tag, so ["connected",1] has length 1.
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      // The message as a whole and its tag: positioned.
      {R"({"type":"Connected"})", "unknown variant `Connected`, expected one of " + all_tags + " at line 1 column 19"},
      {R"({"type":"nope","type":"shutdown"})", "unknown variant `nope`, expected one of " + all_tags + " at line 1 column 14"},
      {R"({"type":"shutdown","type":"shutdown"})", "duplicate field `type` at line 1 column 25"},
      // A wrong tag fails where it stands, before what follows is read.
      {R"({"type":"Shutdown","a":})", "unknown variant `Shutdown`, expected one of " + all_tags + " at line 1 column 18"},
      {R"({"type":"shutdown","type":7,"a":})", "duplicate field `type` at line 1 column 25"},
      {R"({"type":"nope","a":)" + nested_arrays(200) + "}",
       "unknown variant `nope`, expected one of " + all_tags + " at line 1 column 14"},
      {R"(["nope",)" + nested_arrays(200) + "]", "unknown variant `nope`, expected one of " + all_tags + " at line 1 column 7"},
      {R"({"a":)" + nested_arrays(200) + R"(,"type":"nope"})", "recursion limit exceeded at line 1 column 132"},
      {R"({"type":{"a":[]},"x")", "invalid type: map, expected variant identifier at line 1 column 16"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
      {R"({"type":null,"a":1})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {"{\"libraryId\":\"7\"\n}", "missing field `type` at line 2 column 1"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"([7])", "invalid type: integer `7`, expected variant identifier at line 1 column 3"},
      {R"(["bogus"])", "unknown variant `bogus`, expected one of " + all_tags + " at line 1 column 8"},
      {"3", "invalid type: integer `3`, expected internally tagged enum ServerEvent at line 1 column 1"},
      {"\"shutdown\"", "invalid type: string \"shutdown\", expected internally tagged enum ServerEvent at line 1 column 10"},
      {"null", "invalid type: null, expected internally tagged enum ServerEvent at line 1 column 4"},
      {R"({"type":"shutdown"} {"type":"shutdown"})", "trailing characters at line 1 column 21"},
      {R"({"type":"shutdown"}x)", "trailing characters at line 1 column 20"},
      {nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
      // The payload: no position.
      {R"({"type":"scanStarted"})", "missing field `libraryId`"},
      {R"({"type":"libraryUpdate","timestamp":1})", "missing field `libraryId`"},
      {R"({"type":"libraryUpdate","libraryId":"1","timestamp":1})", "missing field `filesAdded`"},
      {R"({"type":"scanStarted","libraryId":"1","libraryId":"2"})", "duplicate field `libraryId`"},
      {R"({"type":"scanStarted","libraryId":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"scanProgress","libraryId":"3","filesScanned":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"scanProgress","libraryId":"3","filesScanned":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"scanProgress","libraryId":"3","filesScanned":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"type":"scanProgress","libraryId":"3","filesScanned":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"scanProgress","libraryId":"3","filesScanned":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"type":"libraryUpdate","libraryId":"1","filesAdded":18446744073709551616,"filesRemoved":0,"timestamp":1})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"type":"streamReady","itemId":"9","timestamp":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"streamReady","itemId":"9","timestamp":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"type":"enrichmentBatch","libraryId":"1","completed":1,"total":2,"paths":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"enrichmentBatch","libraryId":"1","completed":1,"total":2,"paths":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"enrichmentCompleted","libraryId":"1","completed":1,"skipped":0})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"type":"libraryChanged","action":"a","libraryId":"1","enabled":"yes","timestamp":1})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"ffmpegDownload","state":"Paused","timestamp":1})", "unknown variant `Paused`, expected one of " + states},
      {R"({"type":"ffmpegDownload","state":{"nope":null},"timestamp":1})", "unknown variant `nope`, expected one of " + states},
      {R"({"type":"ffmpegDownload","state":{},"timestamp":1})", "invalid value: map, expected map with a single key"},
      {R"({"type":"ffmpegDownload","state":{"paused":null,"error":null},"timestamp":1})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"ffmpegDownload","state":3,"timestamp":1})", "invalid type: integer `3`, expected string or map"},
      {R"({"type":"ffmpegDownload","state":["paused"],"timestamp":1})", "invalid type: sequence, expected string or map"},
      {R"({"type":"ffmpegDownload","state":"paused","progress":"1","timestamp":1})",
       "invalid type: string \"1\", expected f32"},
      {R"({"type":"ffmpegDownload","state":"paused","speed":true,"timestamp":1})",
       "invalid type: boolean `true`, expected f64"},
      {R"({"type":"ffmpegDownload","state":"paused"})", "missing field `timestamp`"},
      {R"({"type":"trickplayProgress","mediaId":"m","trackId":"t","sealedTiles":0,"tileCount":0,"sheetsSealed":0,"sheetCount":0,"status":"Done"})",
       "unknown variant `Done`, expected one of `started`, `sheet`, `partial`, `done`, `error`"},
      {R"({"type":"trickplayProgress","mediaId":"m","trackId":"t","sealedTiles":0,"tileCount":0,"sheetsSealed":0,"sheetCount":0})",
       "missing field `status`"},
      // Array forms.
      {R"(["connected",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["shutdown",1,2])", "invalid length 2, expected 0 elements in sequence"},
      {R"(["libraryUpdate","7"])", "invalid length 1, expected struct LibraryUpdateEvent with 4 elements"},
      {R"(["scanStarted"])", "invalid length 0, expected struct ScanStartedEvent with 1 element"},
      {R"(["analysisStarted"])", "invalid length 0, expected struct AnalysisStartedEvent with 1 element"},
      {R"(["scanStarted","7","8"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["scanProgress","3",1,null,null,5])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["ffmpegDownload","paused",0.5])", "invalid length 2, expected struct FfmpegDownloadEvent with 6 elements"},
      {R"(["scanStarted",7])", "invalid type: integer `7`, expected a string"},
  };
  // A row that is wrongly accepted fails here too, because its JSON output lacks the "error: "
  // prefix.
  for (const auto& c : cases) EXPECT_EQ(read_back(c.in), "error: " + c.error) << c.in;
  // Syntax errors: the wording is the reader's, the position is given.
  auto syntax = deserialize_server_event("{\"type\":\"shutdown\",\n\"a\":}");
  // Stops the test if the text was accepted, since error() is read on the next line. The tag is
  // valid here, which shows that broken JSON after a good tag is still reported with its position.
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().ends_with(" at line 2 column 5")) << syntax.error();
  // The other side of the nesting limit: 127 levels are read without a recursion error, and the
  // message then fails because its first element is an array and not a tag. Together with the
  // 128-level row above, this catches a limit that moves by one in either direction.
  EXPECT_TRUE(deserialize_server_event(nested_arrays(127)).error().starts_with("invalid type: sequence"));
}

// Looks at the decoded fields themselves, because a round trip alone could hide a value that is
// read wrongly and then written back to match.
TEST(ServerEvents, ValuesAsRead) {
  auto ev = deserialize_server_event(
      R"({"type":"ffmpegDownload","state":"installing","progress":0.1,"speed":5,"eta":null,"timestamp":-3})");
  // The dereference below needs a value, so a failed read has to end the test here.
  ASSERT_TRUE(ev) << ev.error();
  // std::get throws if the tag was mapped to another alternative. The reference points into `ev`,
  // which must outlive it.
  const auto& f = std::get<FfmpegDownloadEvent>(*ev);
  EXPECT_EQ(f.state, FfmpegDownloadState::Installing);
  // The f suffix is needed: the float nearest 0.1 widens to about 0.100000001, so a comparison
  // with the double 0.1 would fail.
  EXPECT_EQ(f.progress, 0.1f);  // rounded to the nearest float32
  // The input has the integer 5, which a floating-point field accepts.
  EXPECT_EQ(f.speed, 5.0);
  // An explicit null reads as an empty optional and not as zero.
  EXPECT_FALSE(f.eta);
  EXPECT_EQ(f.timestamp, -3);

  // Reads a trickplay message that is complete apart from its status and returns the enumerator's
  // number. The text is pasted between quotes without escaping, so it must hold no quote or
  // backslash.
  auto status = [](std::string_view s) {
    // The conversion to std::string is needed because a string literal and a std::string_view
    // cannot be joined with +.
    auto r = deserialize_server_event(
        R"({"type":"trickplayProgress","mediaId":"m","trackId":"t","sealedTiles":0,"tileCount":0,"sheetsSealed":0,"sheetCount":0,"status":")" +
        std::string(s) + "\"}");
    return static_cast<int>(std::get<TrickplayProgressEvent>(r.value()).status);
  };
  // Pins the numeric values as well as the spelling. They follow the order started, sheet,
  // partial, done, error, so inserting or moving an enumerator shifts the numbers and fails here.
  EXPECT_EQ(status("started"), 0);
  EXPECT_EQ(status("done"), 3);
  EXPECT_EQ(status("error"), 4);

  // The tag is the camelCase spelling used in the JSON, while the name is the PascalCase one that
  // also opens the debug text. The two must not be swapped.
  EXPECT_EQ(server_event_tag(ServerEvent(Shutdown{})), "shutdown");
  EXPECT_EQ(server_event_name(ServerEvent(ScanStartedEvent{"1"})), "ScanStarted");
}

// Starts from values built in code, which can hold states that JSON input cannot express, such as
// NaN and infinity.
TEST(ServerEvents, WrittenForms) {
  FfmpegDownloadEvent f;
  f.state = FfmpegDownloadState::Paused;
  // JSON has no NaN or infinity, so this field and `speed` are written as null although both
  // optionals hold a value.
  f.progress = std::numeric_limits<float>::quiet_NaN();
  f.speed = std::numeric_limits<double>::infinity();
  // A whole number in a floating-point field keeps its fraction and is written as 2.0, not 2.
  f.eta = 2.0;
  f.timestamp = 42;
  EXPECT_EQ(serialize_server_event(f),
            R"({"type":"ffmpegDownload","state":"paused","progress":null,"error":null,"speed":null,"eta":2.0,"timestamp":42})");
  // The float must be written with the shortest digits that identify it as a float32. Widened to
  // double first, it would come out as 0.10000000149011612.
  f.progress = 0.1f;
  // An empty optional gives the same null that infinity gave above, so the two cannot be told
  // apart once written.
  f.speed.reset();
  EXPECT_EQ(serialize_server_event(f),
            R"({"type":"ffmpegDownload","state":"paused","progress":0.1,"error":null,"speed":null,"eta":2.0,"timestamp":42})");
  // The tree form holds the same members in the same order.
  EXPECT_EQ(to_json(ServerEvent(f)).dump(), serialize_server_event(f));

  // The overload with an output string appends to it and keeps what is already there, so a caller
  // can build a larger text in one buffer. Clearing the string first would lose the prefix.
  std::string out = "prefix:";
  serialize_server_event(ServerEvent(Connected{}), out);
  EXPECT_EQ(out, R"(prefix:{"type":"connected"})");
}

// The debug text is a separate format from the JSON: field names are in snake_case, optionals show
// as Some(...) or None, and NaN and -inf stay visible where JSON writes null. Quotes and newlines
// inside strings are escaped. Events without a payload print as the bare name.
TEST(ServerEvents, DebugText) {
  // The events are filled by position, so these rows also depend on the declaration order of the
  // members. Swapping two members of the same type would compile and show up only as a text
  // mismatch.
  struct Case {
    ServerEvent event;
    std::string text;
  } cases[] = {
      {ScanProgressEvent{"3", 10, 40, std::nullopt},
       R"(ScanProgress(ScanProgressEvent { library_id: "3", files_scanned: 10, total_files: Some(40), current_file: None }))"},
      {FfmpegDownloadEvent{FfmpegDownloadState::Cancelled, 1.0f, "e\"\n", std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::infinity(), 7},
       R"(FfmpegDownload(FfmpegDownloadEvent { state: Cancelled, progress: Some(1.0), error: Some("e\"\n"), speed: Some(NaN), eta: Some(-inf), timestamp: 7 }))"},
      {EnrichmentBatchEvent{"1", 1, 2, {"a", "b"}},
       R"(EnrichmentBatch(EnrichmentBatchEvent { library_id: "1", completed: 1, total: 2, paths: ["a", "b"] }))"},
      {TrickplayProgressEvent{"m", "t", 1, 2, 3, 4, TrickplayStatus::Partial, std::nullopt},
       R"(TrickplayProgress(TrickplayProgressEvent { media_id: "m", track_id: "t", sealed_tiles: 1, tile_count: 2, sheets_sealed: 3, sheet_count: 4, status: Partial, error: None }))"},
      {LibraryChangedEvent{"a", "1", "N", std::nullopt, true, -1},
       R"(LibraryChanged(LibraryChangedEvent { action: "a", library_id: "1", library_name: Some("N"), library_path: None, enabled: Some(true), timestamp: -1 }))"},
      {Connected{}, "Connected"},
      {Shutdown{}, "Shutdown"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.event), c.text);
  // Covers enumerators that do not occur in the table.
  EXPECT_EQ(debug_name(FfmpegDownloadState::Downloading), "Downloading");
  EXPECT_EQ(debug_name(TrickplayStatus::Sheet), "Sheet");
}

// A session event pairs a source name with either a disconnect or a server event. The disconnect
// is written as a plain string, while a server event is wrapped in an object under the key
// "server", so a reader can tell them apart by JSON type.
TEST(ServerEvents, SessionEvents) {
  SessionEvent lost{"a", Disconnected{}};
  EXPECT_EQ(serialize_session_event(lost), R"({"source":"a","event":"disconnected"})");
  // The tree and the direct writer are separate entry points and have to agree on content and key
  // order.
  EXPECT_EQ(to_json(lost).dump(), serialize_session_event(lost));
  EXPECT_EQ(debug_text(lost), R"(SessionEvent { source: "a", event: Disconnected })");

  SessionEvent shut{"s1", ServerEvent(Shutdown{})};
  // The innermost object is the same text that serialize_server_event gives for the event alone.
  EXPECT_EQ(serialize_session_event(shut), R"({"source":"s1","event":{"server":{"type":"shutdown"}}})");

  // The three empty braces leave error, speed and eta without a value; they are written as null
  // below.
  SessionEvent progress{"s1", ServerEvent(FfmpegDownloadEvent{FfmpegDownloadState::Downloading, 0.1f, {}, {}, {}, 1})};
  // The tree must also hold 0.1 for the float, not its widened double, or dump() would print the
  // longer digits.
  EXPECT_EQ(to_json(progress).dump(),
            R"({"source":"s1","event":{"server":{"type":"ffmpegDownload","state":"downloading","progress":0.1,"error":null,"speed":null,"eta":null,"timestamp":1}}})");
  EXPECT_EQ(debug_text(shut), R"(SessionEvent { source: "s1", event: Server(Shutdown) })");

  // Copies are independent values.
  SessionEvent copy = progress;
  // The outer variant chooses between disconnect and server event, and the inner one picks the
  // event type, hence the two nested std::get calls. If the copy shared storage with the original,
  // the check below would read 2.
  std::get<FfmpegDownloadEvent>(std::get<ServerEvent>(copy.event)).timestamp = 2;
  EXPECT_EQ(std::get<FfmpegDownloadEvent>(std::get<ServerEvent>(progress.event)).timestamp, 1);
}
