/*
 * Checks how JSON answers from the server become client records, and how those records are written
 * back as JSON. A body goes through a reader, which gives a record or an error text; where a
 * writer exists the record is dumped again, and the whole outcome is compared as one string. That
 * pins down member order, defaults and error wording together. Media bodies and their expected
 * output grow from one shared set of required members. Direct calls to the readers cover what the
 * tables leave out: error positions, equality of records and the debug text.
 */
#include <vorn/client/records.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace vorn::client;

namespace {

// "ok: <written JSON>" or "error: <reader text without its position>".
template <class Read>
std::string read_then_write(Read read, std::string_view body) {
  auto r = read(body);
  if (!r) {
    std::string e = r.error();
    // Cutting the position keeps the tables free of line and column numbers. An error without that
    // suffix passes through whole.
    if (auto at = e.find(" at line "); at != std::string::npos) e.resize(at);
    return "error: " + e;
  }
  // A record type without a writer, such as PairCompleteResponse, gives a bare "ok". The test must
  // be `if constexpr` in a template: the branch not taken is never instantiated, so a missing
  // to_json does not stop the build.
  if constexpr (requires { to_json(*r); }) return "ok: " + to_json(*r).dump();
  else return "ok";
}

// `outcome` is the full text read_then_write returns, with its "ok: " or "error: " prefix.
struct RecordCase {
  std::string body;
  std::string outcome;
};

// A mismatch does not end the loop, so one wrong row does not hide the rows after it, and the
// failing body is printed to tell them apart.
void run_cases(const std::vector<RecordCase>& cases, auto read) {
  for (const auto& c : cases) EXPECT_EQ(read_then_write(read, c.body), c.outcome) << c.body;
}

// The tail of a written ServerInfo whose optional members were absent, closing brace included. It
// has to follow a head that ends in a comma, and that head must be a std::string, since two
// character pointers cannot be added.
constexpr const char* kInfoDefaults =
    R"("host":"","port":0,"serverApiProtocol":0,"playbackProtocol":0,"tls":false,"certSha256":null})";

// A media object with the eight required members, and what it is written as.
const std::string kMediaRequired =
    R"("id":"m1","libraryId":"l1","title":"T","fileName":"t.mkv","fileSize":10,"addedAt":1,"fileModified":2,"streamUrl":"/s")";

// `extra` goes after the required members and replaces none of them. To change a required member,
// a test must also cut the original out, or the name would appear twice.
std::string media(const std::string& extra = "") {
  return "{" + kMediaRequired + (extra.empty() ? "" : "," + extra) + "}";
}

// The arguments are inserted as raw JSON, so a string needs its own quotes, as in "\"MOVIE\"".
// Absent optional members are still written, mostly as null. The result starts with "ok: ", which
// callers cut with substr(4) before putting the object inside list brackets.
std::string media_written(const std::string& media_type = "null", const std::string& vote = "null",
                          const std::string& tracks = "[]", const std::string& completed = "null") {
  return R"(ok: {"id":"m1","libraryId":"l1","contentId":null,"title":"T","fileName":"t.mkv","filePath":null,)"
         R"("fileSize":10,"addedAt":1,"fileModified":2,"tmdbId":null,"originalTitle":null,"overview":null,)"
         R"("posterPath":null,"backdropPath":null,"voteAverage":)" +
         vote + R"(,"year":null,"mediaType":)" + media_type +
         R"(,"streamUrl":"/s","duration":null,"playbackProgress":null,"lastPlayedAt":null,"enrichedAt":null,)"
         R"("matchConfidence":null,"serverId":null,"audioTracks":)" +
         tracks +
         R"(,"videoCodec":null,"resolution":null,"videoWidth":null,"videoHeight":null,"isHdr":false,)"
         R"("hasDolbyVision":false,"bitDepth":null,"container":null,"isAnalyzed":false,"fileIncomplete":false,)"
         R"("targetKey":null,"seasonNumber":null,"episodeNumber":null,"episodeTitle":null,"seriesTitle":null,)"
         R"("positionSeconds":null,"isCompleted":)" +
         completed + R"(,"artistCredit":null,"albumTitle":null})";
}

// Unlike read_then_write, this leaves the position in an error text.
std::string media_list(const std::string& body) {
  auto r = read_media_list(body);
  return r ? "ok: " + to_json(*r).dump() : "error: " + r.error();
}

}  // namespace

// Only id, name and version are required. The other members have defaults but must have the right
// type when present: null is refused for `tls` and accepted for `certSha256`. Numbers are checked
// against their width, so port 65535 passes and 70000 does not, and 5.0 is not taken as an
// integer. Unknown members are skipped, while a repeated known one is an error. A record may also
// come as an array in member order, and then defaults do not apply: all nine elements must be
// there.
TEST(MediaServerRecords, ServerInfo) {
  run_cases(
      {
          {R"({"id":"s1","name":"Den","version":"2.1"})",
           std::string(R"(ok: {"id":"s1","name":"Den","version":"2.1",)") + kInfoDefaults},
          {R"({"certSha256":"ab","tls":true,"playbackProtocol":2,"serverApiProtocol":5,"port":8443,"host":"h","version":"2","name":"N","id":"s"})",
           R"(ok: {"id":"s","name":"N","version":"2","host":"h","port":8443,"serverApiProtocol":5,"playbackProtocol":2,"tls":true,"certSha256":"ab"})"},
          {R"({"id":"s","name":"N","version":"2","certSha256":null,"extra":{"x":[1]}})",
           std::string(R"(ok: {"id":"s","name":"N","version":"2",)") + kInfoDefaults},
          {R"({"id":"s","name":"N","version":"2","port":65535})",
           R"(ok: {"id":"s","name":"N","version":"2","host":"","port":65535,"serverApiProtocol":0,"playbackProtocol":0,"tls":false,"certSha256":null})"},
          {R"({"id":"s","name":"N","version":"2","port":70000})", "error: invalid value: integer `70000`, expected u16"},
          {R"({"id":"s","name":"N","version":"2","port":-1})", "error: invalid value: integer `-1`, expected u16"},
          {R"({"id":"s","name":"N","version":"2","serverApiProtocol":5.0})",
           "error: invalid type: floating point `5.0`, expected u32"},
          {R"({"id":"s","name":"N","version":"2","tls":null})", "error: invalid type: null, expected a boolean"},
          {R"({"id":"s","name":"N","version":"2","tls":"true"})",
           "error: invalid type: string \"true\", expected a boolean"},
          {R"({"id":"s","name":"N"})", "error: missing field `version`"},
          {R"({"name":"N","version":"2"})", "error: missing field `id`"},
          {R"({"id":"s","name":"N","version":"2","id":"t"})", "error: duplicate field `id`"},
          {R"({"ID":"s","name":"N","version":"2"})", "error: missing field `id`"},
          {R"(["s","N","2","h",1,5,1,true,null])",
           R"(ok: {"id":"s","name":"N","version":"2","host":"h","port":1,"serverApiProtocol":5,"playbackProtocol":1,"tls":true,"certSha256":null})"},
          {R"(["s","N","2"])", "error: invalid length 3, expected struct ServerInfo with 9 elements"},
          {R"("s")", "error: invalid type: string \"s\", expected struct ServerInfo"},
          {R"({"id":"s","name":"N","version":"2"} {})", "error: trailing characters"},
          {" \n{\"id\":\"s\",\"name\":\"N\",\"version\":\"2\"}\t ",
           std::string(R"(ok: {"id":"s","name":"N","version":"2",)") + kInfoDefaults},
      },
      read_server_info);

  // The values are positional, so they depend on the order of the struct's members. The quotes
  // inside the name check that the debug text escapes them.
  ServerInfo info{"s1", "Den \"x\"", "2.1", "10.0.0.2", 8443, 5, 1, true, "ab"};
  EXPECT_EQ(debug_text(info),
            R"(ServerInfo { id: "s1", name: "Den \"x\"", version: "2.1", host: "10.0.0.2", port: 8443, )"
            R"(server_api_protocol: 5, playback_protocol: 1, tls: true, cert_sha256: Some("ab") })");
  info.cert_sha256.reset();
  EXPECT_TRUE(debug_text(info).ends_with("tls: true, cert_sha256: None }"));
  // Errors from a body carry where the reader stopped.
  EXPECT_EQ(read_server_info("{\n\"id\":\"s\"}").error(), "missing field `name` at line 2 column 9");
}

// Both members are required and neither may be null. In the array form the error differs by
// direction: too few elements names the struct, too many names the expected length.
TEST(MediaServerRecords, PairCompleteResponse) {
  run_cases(
      {
          {R"({"token":"t","certSha256":"ab","note":1})", "ok"},
          {R"({"token":"t"})", "error: missing field `certSha256`"},
          {R"({"token":"t","certSha256":null})", "error: invalid type: null, expected a string"},
          {R"(["t","ab"])", "ok"},
          {R"(["t"])", "error: invalid length 1, expected struct PairCompleteResponse with 2 elements"},
          {R"(["t","ab","x"])", "error: invalid length 3, expected 2 elements in sequence"},
      },
      read_pair_complete_response);
  // The table shows only that a body was accepted, so this checks the values too. The members come
  // in reverse order to show that they are matched by name.
  auto r = read_pair_complete_response(R"({"certSha256":"ab","token":"t"})");
  ASSERT_TRUE(r);
  // The extra parentheses stop the macro from splitting the braced list at its comma.
  EXPECT_EQ(*r, (PairCompleteResponse{"t", "ab"}));
}

// `item_count` is unsigned and required, so -3 is refused, while `last_scanned` is signed and may
// be null or negative. Names here use underscores: `itemCount` counts as an unknown member, which
// leaves `item_count` missing. The array form needs all five elements, so even an empty
// `last_scanned` must be written as null.
TEST(MediaServerRecords, LibraryList) {
  run_cases(
      {
          {R"([{"id":"1","name":"Films","path":"/m","item_count":3,"last_scanned":1700000000000}])",
           R"(ok: [{"id":"1","name":"Films","path":"/m","item_count":3,"last_scanned":1700000000000}])"},
          {R"([{"id":"1","name":"F","path":"/m","item_count":3,"last_scanned":null}])",
           R"(ok: [{"id":"1","name":"F","path":"/m","item_count":3,"last_scanned":null}])"},
          {R"([{"id":"1","name":"F","path":"/m","itemCount":3}])", "error: missing field `item_count`"},
          {R"([{"id":"1","name":"F","path":"/m","item_count":-3}])", "error: invalid value: integer `-3`, expected u64"},
          {R"([{"id":"1","name":"F","path":"/m","item_count":1,"last_scanned":-5}])",
           R"(ok: [{"id":"1","name":"F","path":"/m","item_count":1,"last_scanned":-5}])"},
          {R"([["1","F","/m",2,null]])", R"(ok: [{"id":"1","name":"F","path":"/m","item_count":2,"last_scanned":null}])"},
          {R"([["1","F","/m",2]])", "error: invalid length 4, expected struct Library with 5 elements"},
          {"[]", "ok: []"},
          {R"({"id":"1"})", "error: invalid type: map, expected a sequence"},
          {R"([{"id":"1","name":"F","path":"/m","item_count":1},{"id":"2"}])", "error: missing field `name`"},
      },
      read_library_list);
}

// A list answer is read element by element: the first bad element ends the
// reading, so the text's later faults are not reached; a list that is wholly
// good reads as the whole-tree reading did, positions and all.
TEST(MediaServerRecords, AListIsReadElementByElementAndStopsAtTheFirstBadOne) {
  // Leaves out `last_scanned`, which an object may do.
  const std::string good = R"({"id":"1","name":"F","path":"/m","item_count":1})";
  // In the first two rows the text after the second element is broken as well, yet the report is
  // about that element's missing name. In the nested-list row the inner list is taken as a library
  // in array form, so the object lands where the id string belongs.
  run_cases(
      {
          {"[" + good + R"(,{"id":"2"},{"broken")", "error: missing field `name`"},
          {"[" + good + R"(,{"id":"2"}] trailing)", "error: missing field `name`"},
          {"[" + good + "," + good + "] trailing", "error: trailing characters"},
          {"[" + good + ",", "error: EOF while parsing a value"},
          {"[[" + good + "]]", "error: invalid type: map, expected a string"},
          {"null", "error: invalid type: null, expected a sequence"},
      },
      read_library_list);
  // The error's position is that of the element, as before.
  auto bad = read_library_list("[\n" + good + ",\n" + R"({"id":"2"})" + "]");
  ASSERT_FALSE(bad);
  // The third line starts with {"id":"2"}, whose closing brace is column 10; that is where the
  // missing name is noticed.
  EXPECT_EQ(bad.error(), "missing field `name` at line 3 column 10");
}

// Members that may be absent are not always allowed to be null: `isHdr` and `audioTracks` refuse
// it. `isCompleted` is a number, not a boolean.
TEST(MediaServerRecords, Media) {
  // Two rows give a required member a bad value by appending it and erasing the original. The
  // offset found in a plain media() is valid for the longer text because extras come last, and 12
  // and 14 are the lengths of "addedAt":1, and "fileSize":10, with their commas. 2147483648 is one
  // more than a signed 32-bit integer can hold.
  run_cases(
      {
          {"[" + media() + "]", "ok: [" + media_written().substr(4) + "]"},
          {"[" + media(R"("isHdr":null)") + "]", "error: invalid type: null, expected a boolean"},
          {"[" + media(R"("audioTracks":null)") + "]", "error: invalid type: null, expected a sequence"},
          {R"([{"id":"m1","libraryId":"l1","fileName":"f","fileSize":1,"addedAt":1,"fileModified":1}])",
           "error: missing field `title`"},
          {"[" + media(R"("isCompleted":true)") + "]", "error: invalid type: boolean `true`, expected i32"},
          {"[" + media(R"("addedAt":2147483648)").replace(media().find("\"addedAt\":1,"), 12, "") + "]",
           "error: invalid value: integer `2147483648`, expected i32"},
          {"[" + media(R"("fileSize":1.5)").replace(media().find("\"fileSize\":10,"), 14, "") + "]",
           "error: invalid type: floating point `1.5`, expected i64"},
          {"[" + media() + "," + R"({"id":"m2","libraryId":"l1","title":"T","fileName":"f","addedAt":1,"fileModified":2,"streamUrl":"/s"})" + "]",
           "error: missing field `fileSize`"},
          {"[" + media(R"("mediaType":3)") + "]", "error: invalid type: integer `3`, expected a string"},
          {"[" + media(R"("voteAverage":"7")") + "]", "error: invalid type: string \"7\", expected f64"},
          {"[" + media(R"("audioTracks":[{"language":"en"}])") + "]", "error: missing field `index`"},
          {"[" + media() + "] x", "error: trailing characters"},
          {"[[\"m1\"]]", "error: invalid length 1, expected struct Media with 44 elements"},
      },
      [](std::string_view body) -> vorn::Result<std::vector<Media>, std::string> { return read_media_list(body); });

  // What a read-then-write hands the interface.
  struct WriteCase {
    // Appended to the required members. An unknown one such as `rating` does not reach the output,
    // and an integer vote of 7 is written as 7.0 because the member is floating point. Media types
    // are trimmed, Unicode spaces included, and matched without regard to case; SERIES becomes
    // EPISODE and unknown words become OTHER. A space inside a word is kept, so "mo vie" is OTHER,
    // while null stays null.
    std::string extra;
    std::string written;
  } writes[] = {
      {R"("rating":9,"isHdr":false)", media_written()},
      {R"("voteAverage":7)", media_written("null", "7.0")},
      {R"("voteAverage":7.25)", media_written("null", "7.25")},
      {R"("isCompleted":1)", media_written("null", "null", "[]", "1")},
      {R"("mediaType":null)", media_written()},
      {R"("mediaType":"  Movie ")", media_written("\"MOVIE\"")},
      {R"("mediaType":"SERIES")", media_written("\"EPISODE\"")},
      {R"("mediaType":"Series")", media_written("\"EPISODE\"")},
      {R"("mediaType":"episode")", media_written("\"EPISODE\"")},
      {R"("mediaType":"\u00a0video\u3000")", media_written("\"VIDEO\"")},
      {R"("mediaType":"Audio")", media_written("\"AUDIO\"")},
      {R"("mediaType":"other")", media_written("\"OTHER\"")},
      {R"("mediaType":"")", media_written("\"OTHER\"")},
      {R"("mediaType":"clip")", media_written("\"OTHER\"")},
      {R"("mediaType":"podcast")", media_written("\"OTHER\"")},
      {R"("mediaType":"mo vie")", media_written("\"OTHER\"")},
      {R"("audioTracks":[{"index":0,"codec":"aac","channels":2,"unknown":true}])",
       media_written("null", "null",
                     R"([{"index":0,"language":null,"codec":"aac","channels":2,"channelLayout":null,"bitrate":null,"sampleRate":null,"name":null}])")},
  };
  for (const auto& w : writes) EXPECT_EQ(media_list("[" + media(w.extra) + "]"), "ok: [" + w.written.substr(4) + "]") << w.extra;

  // Every member set survives a write and a second read unchanged.
  const std::string full = media(
      R"("contentId":"c","filePath":"/f","tmdbId":-1,"originalTitle":"O","overview":"ov","posterPath":"/p",)"
      R"("backdropPath":"/b","voteAverage":1e300,"year":1999,"mediaType":"movie","duration":90,"playbackProgress":0.5,)"
      R"("lastPlayedAt":"t1","enrichedAt":"t2","matchConfidence":0.9,"serverId":"s","audioTracks":[{"index":1,"language":"fr",)"
      R"("codec":"ac3","channels":6,"channelLayout":"5.1","bitrate":640,"sampleRate":48000,"name":"VF"}],"videoCodec":"hevc",)"
      R"("resolution":"4K","videoWidth":3840,"videoHeight":2160,"isHdr":true,"hasDolbyVision":true,"bitDepth":10,)"
      R"("container":"mkv","isAnalyzed":true,"fileIncomplete":true,"targetKey":"k","seasonNumber":1,"episodeNumber":2,)"
      R"("episodeTitle":"E","seriesTitle":"S","positionSeconds":30,"isCompleted":0,"artistCredit":"A","albumTitle":"B")");
  auto first = read_media_list("[" + full + "]");
  ASSERT_TRUE(first) << first.error();
  // Reads what the writer produced, so a member that is written under a wrong name or in a wrong
  // form shows up as an error or a difference.
  auto second = read_media_list(to_json(*first).dump());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  // Two equal records could both have lost the same value, so one value is checked against the
  // original body.
  EXPECT_EQ(first->at(0).media_type, MediaType::MOVIE);
  // The written object has as many members as the array form of a Media requires, 44.
  EXPECT_EQ(to_json(first->at(0)).size(), 44u);
}

// Trimming covers the no-break space and other Unicode spaces as well as ASCII ones. Text that is
// blank after trimming is OTHER, and an accented first letter is not treated as a plain e.
TEST(MediaServerRecords, MediaTypeTexts) {
  EXPECT_EQ(media_type_text(MediaType::MOVIE), "MOVIE");
  EXPECT_EQ(media_type_text(MediaType::OTHER), "OTHER");
  struct {
    // The literals around "audio" are split on purpose: a hex escape takes as many hex digits as
    // follow it, so the a would otherwise become part of \x83.
    const char* text;
    MediaType type;
  } cases[] = {{"\t\n movie\r", MediaType::MOVIE}, {"\xe2\x80\x83" "audio" "\xe2\x80\xa8", MediaType::AUDIO},
               {"VIDEO", MediaType::VIDEO},       {"\xc3\xa9pisode", MediaType::OTHER},
               {"EPISODE\xc2\xa0", MediaType::EPISODE}, {" ", MediaType::OTHER}};
  for (const auto& c : cases) EXPECT_EQ(media_type_from_text(c.text), c.type) << c.text;
}
