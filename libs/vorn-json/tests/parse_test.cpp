#include <vorn/json/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <vorn/json/list_reader.hpp>
#include <vorn/json/tagged_parse.hpp>

using namespace vorn::json;

namespace {
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }
// {"a":{"a":...1...}} with `levels` objects.
std::string nested_objects(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "{\"a\":";
  s += "1";
  for (int i = 0; i < levels; ++i) s += "}";
  return s;
}
}  // namespace

TEST(Parse, NestingLimitFailsAtTheLevelItNames) {
  EXPECT_TRUE(parse(nested(127)).has_value());
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
  // Objects count like arrays.
  EXPECT_TRUE(parse(nested_objects(127)));
  EXPECT_FALSE(parse(nested_objects(128)));
  // A lower limit is honoured.
  EXPECT_FALSE(parse(nested(3), ParseOptions{3}));
  EXPECT_TRUE(parse(nested(2), ParseOptions{3}));
}

// Every reader of outside JSON stops at the same level as the text reader:
// the tree reader, and the conversion of a tree nlohmann read without a
// bound (30,000 levels used to take one stack frame each and crash).
TEST(Parse, TreeReaderAndConversionStopAtTheTextReadersLevel) {
  const auto objects = nested_objects;
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {nested(1), true},       {nested(127), true},  {objects(127), true},  {nested(128), false},
      {objects(128), false},   {nested(30000), false}, {objects(30000), false},
      {"[" + nested(126) + ",{\"b\":" + nested(126) + "}]", false},  // the deepest branch counts
      {"[" + nested(126) + ",{\"b\":" + nested(125) + "}]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
    EXPECT_EQ(parse(c.text).has_value(), c.reads);
    auto tree = parse_tree(c.text);
    EXPECT_EQ(tree.has_value(), c.reads);
    if (!c.reads) {
      EXPECT_EQ(tree.error().message(), "recursion limit exceeded");
      continue;
    }
    // A tree within the bound converts; read without a bound, one past it
    // is refused by the conversion instead.
    ASSERT_TRUE(tree);
    EXPECT_TRUE(from_nlohmann(*tree).has_value());
    EXPECT_TRUE(from_nlohmann(nlohmann::ordered_json::parse(c.text)).has_value());
  }
  for (const auto& c : cases) {
    if (c.reads) continue;
    const auto unbounded = nlohmann::json::parse(c.text);
    auto converted = from_nlohmann(unbounded);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().message(), "recursion limit exceeded");
    EXPECT_FALSE(from_nlohmann(nlohmann::ordered_json::parse(c.text)));
  }
  // The tree reader's other refusals say what and where.
  auto broken = parse_tree(R"({"a": tru})");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("invalid literal"), std::string::npos) << broken.error().message();
  EXPECT_NE(broken.error().message().find("at byte"), std::string::npos) << broken.error().message();
  EXPECT_FALSE(parse_tree("[1] 2"));
  EXPECT_FALSE(parse_tree("\"\xff\""));
  EXPECT_EQ(*parse_tree(R"({"a":1,"a":2})"), nlohmann::json({{"a", 2}}));
}

TEST(Parse, OnlyWhiteSpaceMayFollowTheValue) {
  EXPECT_TRUE(parse(" \t\r\n{\"a\": 1} \n\t\r "));
  for (const char* bad : {"{} {}", "{}x", "1 2", "\"a\" ,", "[] ]"}) {
    auto r = parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "trailing characters") << bad;
  }
  auto empty = parse("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "EOF while parsing a value");
  EXPECT_FALSE(parse("   "));
}

TEST(Parse, ErrorsCarryLineAndColumn) {
  auto r = parse("{\n  \"a\": 1,\n  \"b\": [1,,2]\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().pos().line, 3u);
  EXPECT_NE(r.error().text().find(" at line 3 column "), std::string::npos) << r.error().text();
  // A value's position is where it ends.
  auto v = parse("{\n \"k\": \"xy\"\n}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->members.at(0).value.pos.line, 2u);
  EXPECT_EQ(v->members.at(0).value.pos.column, 10u);
  EXPECT_EQ(v->pos.line, 3u);
}

TEST(Parse, KeepsRepeatedKeysAndMemberOrder) {
  auto v = parse(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "z");
  EXPECT_EQ(v->members[2].value.unsigned_integer, 3u);
  // The ordered tree keeps first places, later values.
  auto o = to_ordered(*v);
  EXPECT_EQ(o.dump(), R"({"z":3,"a":2})");
}

TEST(Parse, RefusesInvalidUtf8AndKindsNumbers) {
  EXPECT_FALSE(parse("\"\xff\""));
  EXPECT_FALSE(parse("\"\xc0\xaf\""));  // overlong
  EXPECT_TRUE(parse("\"h\xc3\xa9\""));
  auto v = parse("[-1, 0, 18446744073709551615, 1.5, 1e2, 18446744073709551616]");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->items[0].kind, Kind::integer);
  EXPECT_EQ(v->items[1].kind, Kind::unsigned_integer);
  EXPECT_EQ(v->items[2].kind, Kind::unsigned_integer);
  EXPECT_EQ(v->items[3].kind, Kind::floating);
  EXPECT_EQ(v->items[4].kind, Kind::floating);
  EXPECT_EQ(v->items[5].kind, Kind::floating);
}


TEST(Parse, TaggedParseJudgesOnlyTheRootTag) {
  std::vector<std::string> seen;
  const TagCheck check = [&](const Value& tag, Pos key_pos) -> std::optional<Error> {
    seen.push_back(tag.is_string() ? tag.string : "<" + describe(tag) + ">");
    if (tag.is_string() && tag.string == "stop") return Error("stopped", key_pos);
    return std::nullopt;
  };
  ASSERT_TRUE(parse_tagged(R"({"x":{"type":1},"type":"a","y":[{"type":2}]})", "type", check));
  ASSERT_TRUE(parse_tagged(R"([["inner"],"second"])", "type", check));
  ASSERT_TRUE(parse_tagged(R"({"type":{"k":[]}})", "type", check));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "<sequence>", "<map>"}));
  // An error from the check stops the parse before the broken rest.
  auto stopped = parse_tagged(R"({"type":"stop", oops)", "type", check);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "stopped at line 1 column 7");
  EXPECT_EQ(parse_tagged(R"(["stop",)", "type", check).error().text(), "stopped");
  EXPECT_EQ(parse_tagged(R"({"type":"go", oops)", "type", check).error().message().rfind("syntax error", 0), 0u);
}

namespace vorn::json {
namespace {

// Elements of a root array are handed over as they are read and not kept;
// an error of the taker ends the parse there, before a later fault of the
// text; any other root comes back whole.
TEST(Parse, ElementsOfARootArrayAreHandedOverAsTheyAreRead) {
  std::vector<std::string> taken;
  auto take = [&](const Value& v) -> Result<void, Error> {
    if (v.is_string() && v.string == "bad") return fail(Error("refused", v.pos));
    taken.push_back(v.is_array() ? "array of " + std::to_string(v.items.size()) : describe(v));
    return {};
  };
  auto whole = parse_elements(R"([1, [2, 3], {"a": [4]}, "x"])", take);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_TRUE(whole->is_array());
  EXPECT_TRUE(whole->items.empty()) << "no element is kept";
  EXPECT_EQ(taken, (std::vector<std::string>{"integer `1`", "array of 2", "map", "string \"x\""}));

  taken.clear();
  auto refused = parse_elements(R"([1, "bad", } not json)", take);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refused at line 1 column 9");
  EXPECT_EQ(taken, (std::vector<std::string>{"integer `1`"}));

  taken.clear();
  auto object = parse_elements(R"({"a": [1, 2]})", take);
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->is_object());
  EXPECT_EQ(object->members.at(0).value.items.size(), 2u);
  EXPECT_TRUE(taken.empty());

  auto broken = parse_elements("[1, 2", take);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "EOF while parsing a value at line 1 column 5");
}

}  // namespace
}  // namespace vorn::json
