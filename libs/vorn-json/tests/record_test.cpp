/*
 * Checks how structs that list their members in json_record() are read from JSON and written back.
 * A record comes straight from text or from a value parsed beforehand, and most results are
 * written out again, so defaults, skipped members and number formats show in the compared text.
 * Two helpers fold success and failure into one string, which lets a table row expect either a
 * record or an error. The listed order and number of fields fix the expected output, the array
 * form and the counts named in errors.
 */
#include <vorn/json/json.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace vorn::json;

namespace {

enum class Mood { calm, busy };
inline constexpr EnumName<Mood> kMoodNames[] = {{Mood::calm, "calm"}, {Mood::busy, "busy_now"}};
constexpr auto json_enum_names(Mood) { return names(kMoodNames); }

struct Inner {
  std::string name;
  std::optional<std::string> note;
  bool operator==(const Inner&) const = default;
  static constexpr auto json_record() {
    // Presence::optional lets an object leave note out, and an absent note is still written:
    // {"name":"two"} comes back with "note":null.
    return record<Inner>("Inner", field("name", &Inner::name), field("note", &Inner::note, Presence::optional));
  }
};

struct Sample {
  std::string id;
  // The 7 is not the type's own default, so "count":7 in an output proves that a missing key
  // leaves this initializer in place.
  std::uint32_t count = 7;
  Mood mood = Mood::calm;
  std::optional<std::string> label;
  std::optional<std::int32_t> level;
  std::vector<std::string> tags;
  std::map<std::string, Inner> items;
  std::optional<Json> raw;
  bool operator==(const Sample&) const = default;
  static constexpr auto json_record() {
    using S = Sample;
    // The listed order is both the order of writing and the position in the array form, so ["a",2]
    // sets id and count. A new field changes the 8 elements that the too-long case expects.
    return record<S>("Sample", field("id", &S::id),
                     field("count", &S::count, Presence::defaulted).alias("old_count"),
                     field("mood", &S::mood, Presence::defaulted),
                     field("label", &S::label, Presence::defaulted),  // always written, null when absent
                     field("level", &S::level, Presence::defaulted, Emit::skip_if_absent),
                     field("tags", &S::tags, Presence::defaulted, Emit::skip_if_empty),
                     field("items", &S::items, Presence::defaulted),
                     field("raw", &S::raw, Presence::defaulted, Emit::skip_if_absent));
  }
};

std::string outcome(std::string_view text) {
  auto r = from_text<Sample>(text);
  if (!r) return "error: " + r.error().message();
  return *to_text(*r);
}

}  // namespace

// A repeated key is refused among a record's fields but not among the entries of a map, where the
// second "k" replaces the first. An alias counts as its field, so count and old_count together are
// a duplicate, reported under the main key. 4294967295 is the u32 maximum and one more fails;
// -2147483649 lies one below the i32 minimum. 1.0 is refused for u32 although its value is whole.
TEST(Record, ReaderCases) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  } cases[] = {
      {"minimal takes defaults", R"({"id":"a"})", R"({"id":"a","count":7,"mood":"calm","label":null,"items":{}})"},
      {"keys in any order, unknown skipped", R"({"zzz":[1,{"x":null}],"mood":"busy_now","id":"a","count":3})",
       R"({"id":"a","count":3,"mood":"busy_now","label":null,"items":{}})"},
      {"missing required", R"({"count":1})", "error: missing field `id`"},
      {"null for a required text", R"({"id":null})", "error: invalid type: null, expected a string"},
      {"null for a defaulted non-optional", R"({"id":"a","count":null})",
       "error: invalid type: null, expected u32"},
      {"null for an optional", R"({"id":"a","label":null,"level":null})",
       R"({"id":"a","count":7,"mood":"calm","label":null,"items":{}})"},
      {"duplicate field", R"({"id":"a","id":"a"})", "error: duplicate field `id`"},
      {"alias read", R"({"id":"a","old_count":2})", R"({"id":"a","count":2,"mood":"calm","label":null,"items":{}})"},
      {"alias and key together", R"({"id":"a","count":1,"old_count":2})", "error: duplicate field `count`"},
      {"unknown variant", R"({"id":"a","mood":"Calm"})",
       "error: unknown variant `Calm`, expected one of `calm`, `busy_now`"},
      {"u32 too large", R"({"id":"a","count":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", R"({"id":"a","count":-1})", "error: invalid value: integer `-1`, expected u32"},
      {"u32 fraction", R"({"id":"a","count":1.0})", "error: invalid type: floating point `1.0`, expected u32"},
      {"u32 top value", R"({"id":"a","count":4294967295})",
       R"({"id":"a","count":4294967295,"mood":"calm","label":null,"items":{}})"},
      {"i32 range", R"({"id":"a","level":-2147483649})", "error: invalid value: integer `-2147483649`, expected i32"},
      {"text for a bool-free kind", R"({"id":5})", "error: invalid type: integer `5`, expected a string"},
      {"list with a wrong item", R"({"id":"a","tags":["x",1]})", "error: invalid type: integer `1`, expected a string"},
      {"map: later entry wins", R"({"id":"a","items":{"k":{"name":"one"},"k":{"name":"two"}}})",
       R"({"id":"a","count":7,"mood":"calm","label":null,"items":{"k":{"name":"two","note":null}}})"},
      {"duplicate inside a map entry", R"({"id":"a","items":{"k":{"name":"x","name":"y"}}})",
       "error: duplicate field `name`"},
      {"raw keeps member order", R"({"id":"a","raw":{"z":1,"a":[true,null],"m":{}}})",
       R"({"id":"a","count":7,"mood":"calm","label":null,"items":{},"raw":{"z":1,"a":[true,null],"m":{}}})"},
      {"array form, trailing defaults", R"(["a",2])", R"({"id":"a","count":2,"mood":"calm","label":null,"items":{}})"},
      {"array form too long", R"(["a",1,"calm",null,null,[],{},null,9])",
       "error: invalid length 9, expected 8 elements in sequence"},
      {"not an object", R"("a")", "error: invalid type: string \"a\", expected struct Sample"},
      {"array form of a one-field record short", R"({"id":"a","items":{"k":[]}})",
       "error: invalid length 0, expected struct Inner with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.name;
}

TEST(Record, ErrorsFromTextPointAtTheValue) {
  auto r = from_text<Sample>("{\n  \"id\": \"a\",\n  \"count\": \"3\"\n}");
  ASSERT_FALSE(r);
  // Column 14 is the closing quote of "3": a value is reported where it ends, not where it starts.
  EXPECT_EQ(r.error().text(), "invalid type: string \"3\", expected u32 at line 3 column 14");
  auto m = from_text<Sample>("{\n  \"count\": 3\n}");
  ASSERT_FALSE(m);
  // That id is missing is known only when the object closes, so the position is that of the brace
  // on the third line.
  EXPECT_EQ(m.error().text(), "missing field `id` at line 3 column 1");
}

TEST(Record, ReadsFromAnAlreadyParsedValue) {
  // nlohmann makes an object of a braced list whose items are all pairs starting with a string;
  // {"t"} is no such list and becomes an array of one, as tags needs.
  nlohmann::json args = {{"id", "x"}, {"tags", {"t"}}, {"level", -7}};
  auto r = from_value<Sample>(args);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "x");
  EXPECT_EQ(r->level, -7);
  auto bad = from_value<Sample>(nlohmann::json{{"id", 1}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid type: integer `1`, expected a string");  // no position
}

TEST(Record, PrettyLayoutAndUtf8) {
  Sample s;
  s.id = "h\xc3\xa9 \xe2\x9c\x85";
  s.tags = {"a"};
  s.items["k"] = Inner{"n", std::nullopt};
  auto text = to_text(s, Layout::pretty);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"id\": \"h\xc3\xa9 \xe2\x9c\x85\",\n  \"count\": 7,\n  \"mood\": \"calm\",\n  \"label\": null,\n"
            "  \"tags\": [\n    \"a\"\n  ],\n  \"items\": {\n    \"k\": {\n      \"name\": \"n\",\n"
            "      \"note\": null\n    }\n  }\n}");
  auto back = from_text<Sample>(*text);
  ASSERT_TRUE(back);
  // The absent level and raw were left out of the text, so equality also needs their missing keys
  // to read as empty optionals.
  EXPECT_EQ(*back, s);
  Sample broken;
  broken.id = "\xff";
  EXPECT_FALSE(to_text(broken));
}

TEST(Record, PathsMustBeUtf8ToBeWritten) {
  struct P {
    std::filesystem::path p;
    static constexpr auto json_record() { return record<P>("P", field("p", &P::p)); }
  };
  P ok{"/tmp/d\xc3\xa9j\xc3\xa0"};
  EXPECT_EQ(*to_text(ok), "{\"p\":\"/tmp/d\xc3\xa9j\xc3\xa0\"}");
  // A POSIX file name may hold bytes that are not UTF-8, so a path can exist on disk and still
  // have no JSON form.
  P bad{"/tmp/\xff"};
  auto r = to_text(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
}

TEST(Record, DebugText) {
  Inner i{"x", std::nullopt};
  EXPECT_EQ(debug_text(i), "Inner { name: \"x\", note: None }");
  EXPECT_EQ(debug_text(std::vector<Inner>{{"a", "b"}}), "[Inner { name: \"a\", note: Some(\"b\") }]");
}

TEST(Record, TaggedHelper) {
  auto v = parse(R"({"message":"m","state":"failed"})");
  ASSERT_TRUE(v);
  auto tag = read_tag(*v, "state", "tagged");
  ASSERT_TRUE(tag);
  EXPECT_EQ((*tag)->string, "failed");
  EXPECT_EQ(read_tag(*parse(R"({"a":1})"), "state", "tagged").error().message(), "missing field `state`");
  EXPECT_EQ(read_tag(*parse(R"({"state":"a","state":"b"})"), "state", "tagged").error().message(),
            "duplicate field `state`");
  EXPECT_EQ(read_tag(*parse("null"), "state", "tagged").error().message(), "invalid type: null, expected tagged");
}

namespace {

enum class Phase { going, paused };
// The second name is the JSON text and the third the debug text; reading accepts just the second,
// so "Going" is an unknown variant.
inline constexpr EnumName<Phase> kPhaseNames[] = {{Phase::going, "going", "Going"}, {Phase::paused, "paused", "Paused"}};
constexpr auto json_enum_names(Phase) { return names(kPhaseNames); }

// One member of each reading kind, in the order a buffered event payload
// declares them: required, optional (always written, must be an element of
// the array form), then the two "omitted" kinds that the array may end before.
struct Step {
  std::string id;
  Phase phase = Phase::going;
  std::optional<float> share;
  std::optional<std::uint32_t> total;
  std::vector<std::string> paths;
  bool operator==(const Step&) const = default;
  static constexpr auto json_record() {
    using S = Step;
    // phase has its own reader through read_with: "paused" and {"paused":null} both give
    // Phase::paused, while writing still uses the plain string.
    return record<S>("Step", field("id", &S::id),
                     field("phase", &S::phase).read_with(read_enum_or_map<Phase>),
                     field("share", &S::share, Presence::optional),
                     field("total", &S::total, Presence::defaulted, Emit::skip_if_absent),
                     field("paths", &S::paths, Presence::defaulted, Emit::skip_if_empty));
  }
};

// The text is parsed to a tree first and the record is read from that tree, so the two stages fail
// differently. text() is compared instead of message(), as it would reveal a position where a
// buffered read should give none.
std::string step_outcome(std::string_view text) {
  auto v = parse(text);
  if (!v) return "error: " + v.error().text();
  auto r = read_buffered<Step>(*v);
  if (!r) return "error: " + r.error().text();
  return *to_text(*r);
}

}  // namespace

// A null for total reads as absent and is then left out, but null for paths fails because a vector
// has no absent state. In the array form three elements are the least and five the most, so two
// and six are both refused as an invalid length. A share of 1 is held as a float and comes back as
// 1.0.
TEST(Record, BufferedReadsOmittedMembersAndEnumMapForm) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({"id":"a","phase":"going"})", R"({"id":"a","phase":"going","share":null})"},
      {R"({"id":"a","phase":"paused","share":0.5,"total":3,"paths":["p"]})",
       R"({"id":"a","phase":"paused","share":0.5,"total":3,"paths":["p"]})"},
      {R"({"id":"a","phase":"going","total":null,"paths":[]})", R"({"id":"a","phase":"going","share":null})"},
      {R"({"id":"a","phase":"going","paths":null})", "error: invalid type: null, expected a sequence"},
      // The array form may stop before the omitted members, not before an optional one.
      {R"(["a","going",null])", R"({"id":"a","phase":"going","share":null})"},
      {R"(["a","going",1,7])", R"({"id":"a","phase":"going","share":1.0,"total":7})"},
      {R"(["a","going"])", "error: invalid length 2, expected struct Step with 5 elements"},
      {R"(["a","going",null,null,[],1])", "error: invalid length 6, expected 5 elements in sequence"},
      // A data-less enumeration value as a map with a single key holding null.
      {R"({"id":"a","phase":{"paused":null}})", R"({"id":"a","phase":"paused","share":null})"},
      {R"({"id":"a","phase":{"Paused":null}})", "error: unknown variant `Paused`, expected one of `going`, `paused`"},
      {R"({"id":"a","phase":{}})", "error: invalid value: map, expected map with a single key"},
      {R"({"id":"a","phase":{"going":null,"paused":null}})", "error: invalid value: map, expected map with a single key"},
      {R"({"id":"a","phase":{"going":1}})", "error: invalid type: integer `1`, expected unit"},
      {R"({"id":"a","phase":3})", "error: invalid type: integer `3`, expected string or map"},
      {R"({"id":"a","phase":"Going"})", "error: unknown variant `Going`, expected one of `going`, `paused`"},
      // Errors in a buffered value carry no position; syntax errors do.
      {"{\n\"phase\":\"going\"}", "error: missing field `id`"},
      {"{\n\"id\":1}", "error: invalid type: integer `1`, expected a string"},
      {"{\n\"id\":}", "error: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal at "
                      "line 2 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(step_outcome(c.text), c.expected) << c.text;
}

// An f32 read beyond the f32 range keeps the nearest finite value, so it is
// written back as a number (a cast would give infinity, written as null).
TEST(Record, F32BeyondItsRangeIsClamped) {
  // 1e39 and -1e300 lie outside the range and become plus or minus 3.4028235e+38, the shortest
  // text of the largest finite float. That text read as a double is slightly above the exact
  // maximum, so it must survive a round trip as well. 1e-50 is below the smallest float above zero
  // and becomes 0.0.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"a","phase":"going","share":1e39})", R"({"id":"a","phase":"going","share":3.4028235e+38})"},
      {R"({"id":"a","phase":"going","share":-1e300})", R"({"id":"a","phase":"going","share":-3.4028235e+38})"},
      {R"({"id":"a","phase":"going","share":3.4028235e38})", R"({"id":"a","phase":"going","share":3.4028235e+38})"},
      {R"({"id":"a","phase":"going","share":1e-50})", R"({"id":"a","phase":"going","share":0.0})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(step_outcome(in), out) << in;
}

TEST(Record, FloatsWriteTheirOwnShortestText) {
  // 0.1f widened to double is 0.10000000149011612; the writer must pick the shortest digits that
  // identify the float, not those of the widened double.
  Step s{"a", Phase::going, 0.1f, std::nullopt, {}};
  EXPECT_EQ(*to_text(s), R"({"id":"a","phase":"going","share":0.1})");
  s.share = 33.3f;
  EXPECT_EQ(*to_text(s), R"({"id":"a","phase":"going","share":33.3})");
  s.share = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(*to_text(s), R"({"id":"a","phase":"going","share":null})");
  EXPECT_EQ(to_value(0.1).value().dump(), "0.1");
  EXPECT_EQ(to_value(5.0).value().dump(), "5.0");

  // Each row is checked as double and as float, which must give the same text. 50 gets a .0 so
  // that it still reads as floating point, -0.0 keeps its sign, and 1e-7 and 1e20 take an
  // exponent.
  struct Case {
    double d;
    float f;
    const char* text;
  } cases[] = {{0.1, 0.1f, "0.1"}, {50, 50, "50.0"}, {-0.0, -0.0f, "-0.0"},
               {1e-7, 1e-7f, "1e-7"}, {1e20, 1e20f, "1e20"}, {-2.5, -2.5f, "-2.5"}};
  for (const auto& c : cases) {
    EXPECT_EQ(float_text(c.d), c.text);
    EXPECT_EQ(float_text(c.f), c.text);
  }
  EXPECT_EQ(float_text(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(float_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(float_text(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "inf");
  // A plain cast keeps the float's binary value, while shortest_widening gives the double that
  // matches its shortest decimal text: 0.1f becomes 0.1, and narrowing that returns the same
  // float.
  EXPECT_EQ(static_cast<float>(shortest_widening(0.1f)), 0.1f);
  EXPECT_EQ(shortest_widening(0.1f), 0.1);
}

TEST(Record, DebugTextUsesDebugNamesAndShortestFloats) {
  Step s{"a", Phase::paused, 2.0f, 3, {"p"}};
  EXPECT_EQ(debug_text(s), R"(Step { id: "a", phase: Paused, share: Some(2.0), total: Some(3), paths: ["p"] })");
  s.share = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(debug_text(s.share), "Some(NaN)");
  // Without a debug name the JSON text stands in.
  EXPECT_EQ(debug_text(Mood::busy), "busy_now");
}

// With a list of known tags, read_tag returns the tag's index in that list instead of the tag
// value, so reordering the list changes the results.
TEST(Record, TagFromAKnownList) {
  constexpr std::string_view tags[] = {"one", "two"};
  auto index = [&](std::string_view text) -> std::string {
    auto r = read_tag(*parse(text), "type", "tagged", tags);
    return r ? std::to_string(*r) : r.error().text();
  };
  EXPECT_EQ(index(R"({"a":1,"type":"two"})"), "1");
  EXPECT_EQ(index(R"({"type":"one"})"), "0");
  // An unknown tag fails where it stands, before a later repeat is seen.
  EXPECT_EQ(index(R"({"type":"three","type":"one"})"),
            "unknown variant `three`, expected one of `one`, `two` at line 1 column 15");
  // Here the first tag is known, so reading goes on and the repeat is refused at its key, whose
  // closing quote is column 20.
  EXPECT_EQ(index(R"({"type":"one","type":"three"})"), "duplicate field `type` at line 1 column 20");
  // The digit is in column 9, but the error gives column 10, the brace that ends the number; the
  // lone 7 below has nothing after it and reports column 1.
  EXPECT_EQ(index(R"({"type":1})"), "invalid type: integer `1`, expected variant identifier at line 1 column 10");
  EXPECT_EQ(index(R"({"a":1})"), "missing field `type` at line 1 column 7");
  EXPECT_EQ(index("7"), "invalid type: integer `7`, expected tagged at line 1 column 1");
  EXPECT_EQ(variant_index(*parse(R"("two")"), tags).value(), 1u);
}

namespace {
// Defaulted fields before a required one, read by field position.
struct Placed {
  std::optional<std::string> a;
  std::optional<std::string> b;
  std::int32_t must = 0;
  static constexpr auto json_record() {
    return record<Placed>("Placed", field("a", &Placed::a, Presence::defaulted),
                          field("b", &Placed::b, Presence::defaulted), field("must", &Placed::must))
        .positional_sequence();
  }
};
}  // namespace

TEST(Record, PositionalSequenceNamesTheMissingPositionAndTrailingData) {
  auto message = [](std::string_view text) {
    auto r = from_text<Placed>(text, ParseOptions{.name_trailing_comma = true});
    return r ? std::string("ok") : r.error().message();
  };
  // The array has one element, but the error says 2: a takes "x", the missing b falls back to its
  // default, and must, at index 2, is the first position that cannot be left out.
  EXPECT_EQ(message(R"(["x"])"), "invalid length 2, expected struct Placed with 3 elements");
  EXPECT_EQ(message(R"([null,null,1])"), "ok");
  // The record is complete after three elements, so a fourth counts as trailing text, where Sample
  // reports an invalid length.
  EXPECT_EQ(message(R"([null,null,1,2])"), "trailing characters");
  EXPECT_EQ(message(R"([null,null,1,])"), "trailing comma");
  // Without the option a comma before the bracket keeps the reader's text.
  auto plain = from_text<Placed>(R"([null,null,1,])");
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().message().find("unexpected ']'"), std::string::npos) << plain.error().message();
}
