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
    return record<Inner>("Inner", field("name", &Inner::name), field("note", &Inner::note, Presence::optional));
  }
};

struct Sample {
  std::string id;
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
  EXPECT_EQ(r.error().text(), "invalid type: string \"3\", expected u32 at line 3 column 14");
  auto m = from_text<Sample>("{\n  \"count\": 3\n}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "missing field `id` at line 3 column 1");
}

TEST(Record, ReadsFromAnAlreadyParsedValue) {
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
