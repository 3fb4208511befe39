/*
 * Pins the JSON form of stored queue snapshots and of the entries in them, in both directions.
 * Most tests are tables that read a text, write the result back and compare it with the expected
 * text or error, so reader and writer are checked together. Snapshots come in by two ways: as file
 * text, where errors carry a position and repeated members are refused, and as an already parsed
 * value for the restore command. The last table covers the names of item kinds.
 */
#include <vorn/playback_queue/records.hpp>

#include "queue_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

using namespace vorn::playback_queue;

namespace {

// What a default QueueSnapshot is written as. It is also the expected result of the rows whose
// extra or missing members must leave no trace.
constexpr const char* kInitialSnapshot =
    R"({"context":null,"entries":[],"userQueue":[],"cursor":null,"order":{"type":"linear"},"repeat":"off","revision":0})";

// A stored snapshot holding `entry` (JSON text) as its one entry.
std::string snapshot_with_entry(const std::string& entry) {
  // Context and cursor are left out because the reader takes them as empty. The entry is pasted in
  // as it stands, so rows may pass broken entries.
  return R"({"entries":[)" + entry + R"(],"userQueue":[],"order":{"type":"linear"},"repeat":"off","revision":0})";
}
// Puts `members` after the five required ones, with a comma before it, so it must not be empty.
// Naming one of those five again would give a duplicate field error instead of the case meant.
std::string snapshot_with(const std::string& members) {
  return R"({"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":"off","revision":0,)" + members + "}";
}

// Folds success and failure into one string, so a table row needs just one expected text. The
// "error: " prefix keeps a message from being mistaken for a snapshot.
std::string file_read_back(const std::string& text) {
  auto r = parse_queue_snapshot(text);
  return r ? serialize_queue_snapshot(*r) : "error: " + r.error();
}

// `open` is the total number of containers open at the deepest point, the four outer ones
// included: 127 gives 123 nested arrays. It must be at least 5, since 4 would leave "extra"
// without a value and less would make the string length negative.
std::string nested_extra(int open) {
  // The snapshot, "entries", the entry and "card" are four levels.
  std::string extra = std::string(open - 4, '[') + std::string(open - 4, ']');
  // The item is an array too, but it is closed before the card opens and so adds nothing to the
  // depth.
  return snapshot_with_entry(R"({"id":"a","item":["TRACK","m"],"card":{"title":"t","extra":)" + extra +
                             R"(},"origin":"context"})");
}

}  // namespace

TEST(QueueSnapshotText, InitialSnapshotIsWrittenAndReadBackExactly) {
  EXPECT_EQ(serialize_queue_snapshot(QueueSnapshot{}), kInitialSnapshot);
  auto back = parse_queue_snapshot(kInitialSnapshot);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, QueueSnapshot{});
  EXPECT_EQ(serialize_queue_snapshot(*back), kInitialSnapshot);
  // The tree writer must give the same members in the same order as the text writer.
  EXPECT_EQ(queue_snapshot_to_json(QueueSnapshot{}).dump(), kInitialSnapshot);
}

// The snapshot text is put together from each entry's cached text; it is
// byte for byte the dump of the tree form, odd strings included.
TEST(QueueSnapshotText, SplicedTextIsTheTreeFormsText) {
  // Each string needs different care: a quote in the id, a byte that is not UTF-8 in the media id,
  // and a two-byte character, a backslash and a line break in the title.
  QueueEntry odd;
  odd.id = "e\"1";
  odd.item.media_id = "m\xff";  // invalid UTF-8 is written as a replacement character
  odd.card.title = "Caf\xc3\xa9 \\ \n";
  // Parsed as ordered_json so that "z" stays before "a". A plain nlohmann::json would sort the
  // members, and their order could not be checked.
  odd.card.extra = JsonValue(nlohmann::ordered_json::parse(R"({"z":1,"a":[true,null]})"));
  QueueEntry plain;
  plain.id = "e2";
  // An empty snapshot, one with all members set, and one with entries but no cursor. In the second
  // the user queue lists ids in another order than the entries, and the seed is the largest 64-bit
  // value.
  const QueueSnapshot snapshots[] = {
      QueueSnapshot{},
      QueueSnapshot{context::Season{"s\"", 3}, {odd, plain}, {"e2", "e\"1"}, 1,
                    order::Shuffled{18446744073709551615ull, {1, 0}}, Repeat::One, 7},
      QueueSnapshot{context::BrowseRow{"r"}, {plain}, {}, std::nullopt, order::Linear{}, Repeat::All, 0},
  };
  for (const auto& snap : snapshots) {
    // The arguments ask for compact output with non-ASCII characters left as they are. The replace
    // handler is needed for the invalid byte in `odd`, because dump throws on it by default.
    EXPECT_EQ(serialize_queue_snapshot(snap),
              queue_snapshot_to_json(snap).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    auto back = parse_queue_snapshot(serialize_queue_snapshot(snap));
    ASSERT_TRUE(back) << back.error();
    // Texts are compared here and not the snapshots: the byte 0xff was written as a replacement
    // character, so what is read back differs from the original. Writing it once more must change
    // nothing further.
    EXPECT_EQ(serialize_queue_snapshot(*back), serialize_queue_snapshot(snap));
  }
}

// What the stored file's reader makes of each text: the snapshot written
// back, or the start of its error.
TEST(QueueSnapshotText, FileReaderTable) {
  // The array form lists all seven members in the order they are written, so six or eight elements
  // are refused even though an object may omit context and cursor. A tag must be given by name, an
  // index is an error. Season is a u32: 4294967295 is kept and 4294967296 refused. A revision one
  // above the u64 maximum is read as floating point and so has the wrong type. A repeat given as a
  // map takes only null as its value, not {}.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      // Missing context and cursor are empty; unknown members are dropped.
      {R"({"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":"off","revision":0})", kInitialSnapshot},
      {snapshot_with(R"("dwell":{"left":[1,2,{"x":null}]})"), kInitialSnapshot},
      // Tagged records: the tag anywhere, foreign members skipped, "type" written first.
      {snapshot_with(R"("context":{"seriesId":"s","season":2,"type":"season"})"),
       R"({"context":{"type":"season","seriesId":"s","season":2},"entries":[],"userQueue":[],"cursor":null,"order":{"type":"linear"},"repeat":"off","revision":0})"},
      {snapshot_with(R"("context":{"type":"single","mediaId":"m","albumId":"a"})"),
       R"({"context":{"type":"single","mediaId":"m"},"entries":[],"userQueue":[],"cursor":null,"order":{"type":"linear"},"repeat":"off","revision":0})"},
      {R"({"entries":[],"userQueue":[],"order":{"type":"linear","seed":4,"perm":[1]},"repeat":"off","revision":0})",
       kInitialSnapshot},
      {R"({"entries":[],"userQueue":["x"],"cursor":5,"order":{"perm":[9,0],"seed":18446744073709551615,"type":"shuffled"},"repeat":{"one":null},"revision":18446744073709551615})",
       R"({"context":null,"entries":[],"userQueue":["x"],"cursor":5,"order":{"type":"shuffled","seed":18446744073709551615,"perm":[9,0]},"repeat":"one","revision":18446744073709551615})"},
      // Array forms.
      {R"([null,[],[],null,["linear"],"off",0])", kInitialSnapshot},
      {R"([["season","s1",2],[],[],null,["shuffled",1,[]],"all",3])",
       R"({"context":{"type":"season","seriesId":"s1","season":2},"entries":[],"userQueue":[],"cursor":null,"order":{"type":"shuffled","seed":1,"perm":[]},"repeat":"all","revision":3})"},
      {R"([null,[],[],null,["linear"],"off"])",
       "error: invalid length 6, expected struct QueueSnapshot with 7 elements"},
      {R"([null,[],[],null,["linear"],"off",0,1])", "error: invalid length 8"},
      {snapshot_with(R"("context":["season","s1"])"),
       "error: invalid length 1, expected struct variant QueueContext::Season with 2 elements"},
      {snapshot_with(R"("context":[])"), "error: missing field `type`"},
      {R"({"entries":[],"userQueue":[],"order":["linear",1],"repeat":"off","revision":0})", "error: invalid length 1"},
      {R"({"entries":[],"userQueue":[],"order":{"type":"shuffled","seed":1},"repeat":"off","revision":0})",
       "error: missing field `perm`"},
      {R"({"entries":[],"userQueue":[],"order":{"type":"shuffled","seed":1,"perm":{}},"repeat":"off","revision":0})",
       "error: invalid type: map, expected a sequence"},
      {R"({"entries":[],"userQueue":[],"order":["shuffled",1,[0,-1]],"repeat":"off","revision":0})",
       "error: invalid value: integer `-1`"},
      {snapshot_with(R"("context":{"type":"Season","seriesId":"s","season":1})"),
       "error: unknown variant `Season`, expected one of `single`, `album`, `series`, `season`, `list`, `browseRow`"},
      {snapshot_with(R"("context":{"type":"season","seriesId":"s"})"), "error: missing field `season`"},
      {snapshot_with(R"("context":"single")"),
       "error: invalid type: string \"single\", expected internally tagged enum QueueContext"},
      {snapshot_with(R"("context":{"type":3,"seriesId":"s","season":1})"),
       "error: invalid type: integer `3`, expected variant identifier"},
      // Widths.
      {snapshot_with(R"("context":{"type":"season","seriesId":"s","season":4294967295})"),
       R"({"context":{"type":"season","seriesId":"s","season":4294967295},"entries":[],"userQueue":[],"cursor":null,"order":{"type":"linear"},"repeat":"off","revision":0})"},
      {snapshot_with(R"("context":{"type":"season","seriesId":"s","season":4294967296})"),
       "error: invalid value: integer `4294967296`, expected u32"},
      {snapshot_with(R"("context":{"type":"season","seriesId":"s","season":-1})"), "error: invalid value: integer `-1`"},
      {snapshot_with(R"("context":{"type":"season","seriesId":"s","season":2.0})"),
       "error: invalid type: floating point `2.0`"},
      {snapshot_with(R"("context":{"type":"season","seriesId":"s","season":"2"})"), "error: invalid type: string"},
      {R"({"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":"off","revision":18446744073709551616})",
       "error: invalid type: floating point"},
      // Repeat.
      {R"({"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":"One","revision":0})",
       "error: unknown variant `One`, expected one of `off`, `all`, `one`"},
      {R"({"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":{"one":1},"revision":0})",
       "error: invalid type: integer `1`"},
      {R"({"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":{"one":{}},"revision":0})",
       "error: invalid type: map"},
      {R"({"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":{},"revision":0})",
       "error: invalid value: map, expected map with a single key"},
      // Required members, in table order.
      {R"({"entries":null,"userQueue":[],"order":{"type":"linear"},"repeat":"off","revision":0})",
       "error: invalid type: null, expected a sequence"},
      {R"({"entries":[],"order":{"type":"linear"},"repeat":"off","revision":0})", "error: missing field `userQueue`"},
      {R"({"userQueue":[],"repeat":"off","revision":0})", "error: missing field `entries`"},
      {R"(5)", "error: invalid type: integer `5`, expected struct QueueSnapshot"},
      // Repeats in the text.
      {R"({"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":"off","revision":0,"revision":1})",
       "error: duplicate field `revision`"},
      {R"({"context":null,"context":null,"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":"off","revision":0})",
       "error: duplicate field `context`"},
      {snapshot_with(R"("context":{"type":"album","type":"album","albumId":"a"})"), "error: duplicate field `type`"},
      // What may follow the value.
      {std::string(kInitialSnapshot) + "\n", kInitialSnapshot},
      {std::string(kInitialSnapshot) + " {}", "error: trailing characters"},
      {"", "error: EOF while parsing a value"},
      // Nothing ties the members together.
      {R"({"entries":[)" + fixtures::entry_text("a") + "," + fixtures::entry_text("b") +
           R"(],"userQueue":["zz"],"cursor":5,"order":{"type":"shuffled","seed":2,"perm":[9]},"repeat":"all","revision":1})",
       R"({"context":null,"entries":[)" + serialize_queue_entry(*parse_queue_entry(fixtures::entry_text("a"))) + "," +
           serialize_queue_entry(*parse_queue_entry(fixtures::entry_text("b"))) +
           R"(],"userQueue":["zz"],"cursor":5,"order":{"type":"shuffled","seed":2,"perm":[9]},"repeat":"all","revision":1})"},
  };
  for (const auto& c : cases) {
    const std::string got = file_read_back(c.in);
    // Only the first out.size() characters are compared, so a row may give just the start of an
    // error and leave its ending and position open. A result shorter than expected still fails,
    // because substr then returns all of it. An empty `out` would match anything, so a row must
    // not use one.
    EXPECT_EQ(got.substr(0, c.out.size()), c.out) << c.in;
  }
}

TEST(QueueSnapshotText, ErrorsCarryLineAndColumn) {
  auto r = parse_queue_snapshot("{\"entries\":[],\n\"userQueue\":[],\"order\":{\"type\":\"linear\"},\"repeat\":\"off\",\n"
                                "\"revision\":-1}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid value: integer `-1`, expected u64 at line 3 column 14");
}

TEST(QueueSnapshotText, AtMost127ContainersOpenAtOnce) {
  // The limit is tested from both sides: 127 open containers are read, one more is refused. The
  // extra arrays sit in the card's free-form member, so the limit holds there as well.
  EXPECT_TRUE(parse_queue_snapshot(nested_extra(127)));
  auto r = parse_queue_snapshot(nested_extra(128));
  ASSERT_FALSE(r);
  // Searched for within the message, so the words around it are not fixed by this test.
  EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos) << r.error();
}

// Entries, read inside a stored snapshot and written back alone.
TEST(QueueEntryText, EntryTable) {
  const std::string item = R"({"kind":"TRACK","mediaId":"m"})";
  // Varies the item and keeps the rest of the entry minimal. Its counterpart below varies the card
  // and gives the item in the short array form, which must be written back as the full object in
  // bare_item.
  auto with_item = [](const std::string& it) {
    return R"({"id":"a","item":)" + it + R"(,"card":{"title":"t"},"origin":"context"})";
  };
  auto with_card = [](const std::string& card) {
    return R"({"id":"a","item":["TRACK","m"],"card":)" + card + R"(,"origin":"context"})";
  };
  // Absent members are written as null, not left out, so a minimal item comes back with all six.
  // The card below follows the same rule, with [] for its lists.
  const std::string bare_item =
      R"("item":{"kind":"TRACK","mediaId":"m","targetKey":null,"source":null,"playbackUrl":null,"gapless":null})";
  const std::string bare_card =
      R"("card":{"title":"t","subtitle":null,"description":null,"artwork":[],"durationMs":null,"people":[],"tags":[],"year":null,"seriesTitle":null,"seasonNumber":null,"episodeNumber":null,"albumTitle":null,"artistCredit":null,"trackNumber":null,"extra":null})";
  // Builds the expected entry by replacing one default in a copy of bare_card, for example
  // "seasonNumber":null by "seasonNumber":65535. `from` must occur in bare_card exactly as written
  // there: otherwise find returns npos and replace throws std::out_of_range. Only the first match
  // is changed.
  auto card_with = [&](const std::string& from, const std::string& to) {
    std::string c = bare_card;
    c.replace(c.find(from), from.size(), to);
    return R"({"id":"a",)" + bare_item + "," + c + R"(,"origin":"context"})";
  };
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {with_card(R"({"title":"t"})"), R"({"id":"a",)" + bare_item + "," + bare_card + R"(,"origin":"context"})"},
      {with_item(R"({"kind":" \u3000audio\t","mediaId":"m","gapless":false})"),
       R"({"id":"a","item":{"kind":"TRACK","mediaId":"m","targetKey":null,"source":null,"playbackUrl":null,"gapless":false},)" +
           bare_card.substr(0) + R"(,"origin":"context"})"},
      {with_item(R"({"kind":"Image","mediaId":"m"})"), "{\"id\":\"a\",\"item\":{\"kind\":\"PHOTO\""},
      {with_item(R"({"kind":"TRACKS","mediaId":"m"})"), "error: unknown PlayableKind: TRACKS"},
      {with_item(R"({"kind":" x ","mediaId":"m"})"), "error: unknown PlayableKind:  x  at line"},
      {with_item(R"({"kind":"","mediaId":"m"})"), "error: unknown PlayableKind:  at line"},
      {with_item(R"({"kind":1,"mediaId":"m"})"), "error: invalid type: integer `1`, expected a string"},
      {with_item(R"({"kind":"TRACK"})"), "error: missing field `mediaId`"},
      {with_item(R"(["TRACK"])"), "error: invalid length 1, expected struct ItemRef with 6 elements"},
      {with_item(R"(["TRACK","m",null,null,null,null,1])"), "error: invalid length 7"},
      {with_item(R"("TRACK")"), "error: invalid type: string \"TRACK\", expected struct ItemRef"},
      {R"({"id":"a","item":)" + item + R"(,"card":{"title":"t"},"origin":"UserQueued"})",
       "error: unknown variant `UserQueued`, expected one of `context`, `userQueued`, `autoSuggested`"},
      {R"({"id":"a","item":)" + item + R"(,"card":{"title":"t"},"origin":{"userQueued":null}})",
       R"({"id":"a",)" + bare_item + "," + bare_card + R"(,"origin":"userQueued"})"},
      {R"({"id":"a","item":)" + item + R"(,"card":{"title":"t"},"origin":{"userQueued":{}}})", "error: invalid type: map"},
      {R"({"id":"a","item":)" + item + R"(,"card":{"title":"t"}})", "error: missing field `origin`"},
      {R"(["a",)" + item + R"(,{"title":"t"}])", "error: invalid length 3, expected struct QueueEntry with 4 elements"},
      {with_card(R"({"title":"t","seasonNumber":65535})"), card_with(R"("seasonNumber":null)", R"("seasonNumber":65535)")},
      {with_card(R"({"title":"t","seasonNumber":65536})"), "error: invalid value: integer `65536`, expected u16"},
      {with_card(R"({"title":"t","year":-1})"), "error: invalid value: integer `-1`, expected u16"},
      {with_card(R"({"title":"t","year":1999.0})"), "error: invalid type: floating point `1999.0`"},
      {with_card(R"({"title":"t","trackNumber":"2"})"), "error: invalid type: string \"2\""},
      {with_card(R"({"title":"t","durationMs":18446744073709551615})"),
       card_with(R"("durationMs":null)", R"("durationMs":18446744073709551615)")},
      {with_card(R"({"title":"t","artwork":[{"url":"u","width":4294967295}]})"),
       card_with(R"("artwork":[])",
                 R"("artwork":[{"url":"u","kind":null,"width":4294967295,"height":null,"blurhash":null}])")},
      {with_card(R"({"title":"t","artwork":[["u"]]})"),
       card_with(R"("artwork":[])", R"("artwork":[{"url":"u","kind":null,"width":null,"height":null,"blurhash":null}])")},
      {with_card(R"({"title":"t","people":[["n",null,"p"]]})"),
       card_with(R"("people":[])", R"("people":[{"name":"n","role":null,"personId":"p"}])")},
      {with_card(R"({"title":"t","artwork":[{"url":"u","width":4294967296}]})"), "error: invalid value: integer"},
      {with_card(R"({"title":"t","tags":null})"), "error: invalid type: null, expected a sequence"},
      {with_card(R"({"title":"t","people":null})"), "error: invalid type: null"},
      {with_card(R"({"title":"t","artwork":null})"), "error: invalid type: null"},
      {with_card(R"({"title":"t","extra":null})"), card_with(R"("extra":null)", R"("extra":null)")},
      {with_card(R"({"title":"t","extra":{}})"), card_with(R"("extra":null)", R"("extra":{})")},
      {with_card(R"({"title":"t","extra":{"z":1,"a":[-1,1.5,18446744073709551615],"m":{"y":null,"b":"\u00e9"}}})"),
       card_with(R"("extra":null)", R"("extra":{"z":1,"a":[-1,1.5,18446744073709551615],"m":{"y":null,"b":"é"}})")},
      {with_card(R"(["t"])"), R"({"id":"a",)" + bare_item + "," + bare_card + R"(,"origin":"context"})"},
      {with_card(R"({"title":"t","unknown":{"deep":[[[]]]},"tags":["x"],"tags":["y"]})"), "error: duplicate field `tags`"},
      {R"({"id":"a","id":"b","item":)" + item + R"(,"card":{"title":"t"},"origin":"context"})",
       "error: duplicate field `id`"},
  };
  for (const auto& c : cases) {
    auto snapshot = parse_queue_snapshot(snapshot_with_entry(c.in));
    std::string got;
    // The count is checked before front() is called, which would be undefined on an empty list. A
    // wrong count yields a text that matches no row.
    if (!snapshot) got = "error: " + snapshot.error();
    else if (snapshot->entries.size() != 1) got = "wrong entry count";
    else got = serialize_queue_entry(snapshot->entries.front().get());
    EXPECT_EQ(got.substr(0, c.out.size()), c.out) << c.in;
    // The same entry from text alone reads the same way.
    auto alone = parse_queue_entry(c.in);
    // Only success or failure is compared. The error texts can differ in their position, because
    // inside the snapshot the entry starts further along the line.
    EXPECT_EQ(bool(alone), bool(snapshot)) << c.in;
  }
}

TEST(QueueEntryText, TreeAndTextWritersAgree) {
  // Sets the optional item members that make_entry leaves empty by default, and a kind other than
  // Track. Tags and extra below do the same for the card, with "b" before "a" to catch sorting.
  QueueEntry e = fixtures::make_entry("x", PlayableKind::Photo, "srv", "https://h/x");
  e.card.tags = {"a", "b"};
  e.card.extra = JsonValue(nlohmann::ordered_json::parse(R"({"b":1,"a":2})"));
  EXPECT_EQ(queue_entry_to_json(e).dump(), serialize_queue_entry(e));
  auto back = parse_queue_entry(serialize_queue_entry(e));
  ASSERT_TRUE(back) << back.error();
  // The value itself can be compared here, as its strings are all valid UTF-8 and nothing is
  // replaced on writing.
  EXPECT_EQ(*back, e);
}

// The restore command's argument: already parsed, so a repeated member has
// become its last value, errors carry no position and a long array is
// refused by its length.
TEST(QueueSnapshotValue, RestoreArgumentTable) {
  // The repeated revision reads as 7 and the repeated context tag as "list", where the file reader
  // would report a duplicate field. Other rules are those of the file: a tag given as an index and
  // a repeat given as {"all":{}} are still refused, unlike in dispatched events.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":"off","revision":0,"revision":7})",
       R"({"context":null,"entries":[],"userQueue":[],"cursor":null,"order":{"type":"linear"},"repeat":"off","revision":7})"},
      {R"({"context":{"type":"album","type":"list","listId":"l"},"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":"off","revision":0})",
       R"({"context":{"type":"list","listId":"l"},)"},
      {R"([null,[],[],null,["linear"],"off",0,1])", "error: invalid length 8, expected fewer elements in array"},
      {R"([null,[],[],null,["linear"],"off"])", "error: invalid length 6, expected struct QueueSnapshot with 7 elements"},
      {R"({"context":{"type":3,"seriesId":"s","season":1},"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":"off","revision":0})",
       "error: invalid type: integer `3`, expected variant identifier"},
      {R"({"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":{"all":{}},"revision":0})",
       "error: invalid type: map"},
      {R"({"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":7,"revision":0})",
       "error: invalid type: integer `7`, expected string or map"},
      {R"({"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":"off"})", "error: missing field `revision`"},
  };
  for (const auto& c : cases) {
    // Parsing into a plain nlohmann::json also sorts the members by name, so the reader can't rely
    // on the order in which they were sent.
    auto r = read_queue_snapshot(nlohmann::json::parse(c.in));
    const std::string got = r ? serialize_queue_snapshot(*r) : "error: " + r.error();
    EXPECT_EQ(got.substr(0, c.out.size()), c.out) << c.in;
    // A parsed value no longer knows where it stood in the text, so a message that names a line
    // would be wrong here.
    if (!r) {
      EXPECT_EQ(r.error().find(" at line"), std::string::npos) << r.error();
    }
  }
}

TEST(PlayableKindText, TrimsUnicodeSpaceAndUpperCasesAsciiOnly) {
  struct Case {
    const char* in;
    std::optional<PlayableKind> out;
  } cases[] = {
      {"track", PlayableKind::Track},      {"\u00a0Audio\u2003", PlayableKind::Track},
      {"episode", PlayableKind::Episode}, {"MoViE", PlayableKind::Movie},
      {"\nvideo\r", PlayableKind::Video},  {"iMAGE", PlayableKind::Photo},
      {"photo", PlayableKind::Photo},      {"", std::nullopt},
      {"TRACK S", std::nullopt},           {"tr\u00e4ck", std::nullopt},
      {"\u200btrack", std::nullopt},  // a zero-width space is no white space
  };
  // An unknown name gives an empty optional, not a default kind, which is what lets the item
  // reader refuse it with an error.
  for (const auto& c : cases) EXPECT_EQ(parse_item_kind(c.in), c.out) << c.in;
}
