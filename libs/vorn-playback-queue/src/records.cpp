/*
 * Converts the queue's records between C++ values and JSON. Reading turns text or an nlohmann tree
 * into a Value, which a Codec then fills into a record, guided by the RecordOf tables or, for
 * contexts and orders, by a "type" tag. Writing runs the same codecs the other way into an ordered
 * tree, which compact_text dumps. Snapshot text is the exception: each SharedEntry serializes its
 * entry once when it is built, and serialize_queue_snapshot joins those texts by hand. That
 * function therefore has to follow the field order of the snapshot's table.
 */
#include "codecs.hpp"

#include <vorn/json/parse.hpp>
#include <vorn/playback_queue/records.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>

namespace vorn::playback_queue {

namespace {

// Unicode White_Space code points; trimmed from both ends of a kind name.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i` (its length in `len`); text read
// from JSON is valid UTF-8, anything else counts as one non-space byte.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 110 means two bytes, 1110 three and 11110
  // four. A continuation byte or any other pattern counts as one byte.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is taken as a single byte, so the loop below does
  // not read past the view.
  if (i + n > s.size()) n = 1;
  // The mask keeps the payload bits of the first byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. E3 80 80 starts as 0x3, becomes 0xC0 after the second byte and 0x3000 after the
  // third, which is the ideographic space.
  char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return c;
}

// Returns a part of the same text without copying, so the result lives only as long as the
// characters behind `s`. Text made up entirely of spaces gives an empty view.
std::string_view trim_unicode(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_unicode_space(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    // The decoded code point must reach exactly to the end of the view. If it does not, the step
    // back landed on a malformed sequence, and removing `len` bytes would cut in the wrong place,
    // so trimming stops.
    if (!is_unicode_space(decode_at(s, start, len)) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

// Reads an item's kind with the tolerant rules of parse_item_kind. The error quotes the text as it
// was given, before trimming and change of case, and `out` is set only on success.
Result<void, json::Error> read_kind(const json::Value& v, PlayableKind& out) {
  if (v.kind != json::Kind::string) return fail(json::invalid_type(v, "a string"));
  auto kind = parse_item_kind(v.string);
  if (!kind) return fail(json::Error(fmt::format("unknown PlayableKind: {}", v.string), v.pos));
  out = *kind;
  return {};
}

// Stand-ins through which the record codec reads and writes the records
// whose Codec is declared in codecs.hpp.
struct EntryFields : QueueEntry {};
struct SnapshotFields : QueueSnapshot {};

}  // namespace

std::string_view playable_kind_text(PlayableKind k) { return json::enum_text(k); }
std::string_view entry_origin_text(EntryOrigin o) { return json::enum_text(o); }
std::string_view repeat_text(Repeat r) { return json::enum_text(r); }

// Accepts a kind in any ASCII case with surrounding spaces, and two aliases that are tried before
// the enum's own names: " audio " becomes "AUDIO" and gives Track, "Image" gives Photo. Letters
// outside ASCII are not changed, so the result does not depend on the locale. An unknown name
// gives an empty optional.
std::optional<PlayableKind> parse_item_kind(std::string_view text) {
  std::string upper(trim_unicode(text));
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "AUDIO") return PlayableKind::Track;
  if (upper == "IMAGE") return PlayableKind::Photo;
  return json::enum_from_text<PlayableKind>(upper);
}

// The default is an empty object, {}, and not JSON null, so it is also written as {}.
JsonValue::JsonValue() : value_(std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::object())) {}
JsonValue::JsonValue(const nlohmann::ordered_json& j) : value_(std::make_shared<const nlohmann::ordered_json>(j)) {}
// The same shared tree is equal without a look inside; otherwise the trees are compared in full.
// As these are ordered trees, the order of an object's members counts: {"a":1,"b":2} differs from
// {"b":2,"a":1}.
bool JsonValue::operator==(const JsonValue& other) const {
  return value_ == other.value_ || *value_ == *other.value_;
}

// All default entries share one node, built on first use, so making many of them does not
// serialize an empty entry each time.
SharedEntry::SharedEntry() {
  static const std::shared_ptr<const Node> empty =
      std::make_shared<const Node>(Node{QueueEntry{}, serialize_queue_entry(QueueEntry{})});
  node_ = empty;
}

// The text has to be made before the entry is moved into the node. Both then sit in a const node,
// which keeps the cached text in step with the entry it was made from.
SharedEntry::SharedEntry(QueueEntry entry) {
  std::string text = serialize_queue_entry(entry);
  node_ = std::make_shared<const Node>(Node{std::move(entry), std::move(text)});
}

// Takes the entries over and serializes each one as it is wrapped, so the cost of the text is paid
// here and not at the next snapshot.
SharedEntries share_entries(std::vector<QueueEntry> entries) {
  std::vector<SharedEntry> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.emplace_back(std::move(e));
  return out;
}

}  // namespace vorn::playback_queue

namespace vorn::json {

namespace pq = vorn::playback_queue;

// As in the other tables, the order of the fields matters: it is the position of each value in the
// array form.
template <>
struct RecordOf<pq::ItemRef> {
  static constexpr auto def() {
    using S = pq::ItemRef;
    return record<S>("ItemRef", field("kind", &S::kind).read_with(pq::read_kind), field("mediaId", &S::media_id),
                     field("targetKey", &S::target_key, Presence::defaulted),
                     field("source", &S::source, Presence::defaulted),
                     field("playbackUrl", &S::playback_url, Presence::defaulted),
                     field("gapless", &S::gapless, Presence::defaulted));
  }
};

template <>
struct RecordOf<pq::Artwork> {
  static constexpr auto def() {
    using S = pq::Artwork;
    return record<S>("Artwork", field("url", &S::url), field("kind", &S::kind, Presence::defaulted),
                     field("width", &S::width, Presence::defaulted), field("height", &S::height, Presence::defaulted),
                     field("blurhash", &S::blurhash, Presence::defaulted));
  }
};

template <>
struct RecordOf<pq::CreditRef> {
  static constexpr auto def() {
    using S = pq::CreditRef;
    return record<S>("CreditRef", field("name", &S::name), field("role", &S::role, Presence::defaulted),
                     field("personId", &S::person_id, Presence::defaulted));
  }
};

template <>
struct RecordOf<pq::ItemCard> {
  static constexpr auto def() {
    using S = pq::ItemCard;
    constexpr auto d = Presence::defaulted;
    return record<S>("ItemCard", field("title", &S::title), field("subtitle", &S::subtitle, d),
                     field("description", &S::description, d), field("artwork", &S::artwork, d),
                     field("durationMs", &S::duration_ms, d), field("people", &S::people, d),
                     field("tags", &S::tags, d), field("year", &S::year, d),
                     field("seriesTitle", &S::series_title, d), field("seasonNumber", &S::season_number, d),
                     field("episodeNumber", &S::episode_number, d), field("albumTitle", &S::album_title, d),
                     field("artistCredit", &S::artist_credit, d), field("trackNumber", &S::track_number, d),
                     field("extra", &S::extra, d));
  }
};

template <>
struct RecordOf<pq::EntryFields> {
  static constexpr auto def() {
    using S = pq::QueueEntry;
    return record<pq::EntryFields>("QueueEntry", field("id", &S::id), field("item", &S::item),
                                   field("card", &S::card),
                                   field("origin", &S::origin).read_with(read_enum_or_map<pq::EntryOrigin>));
  }
};

// Context payloads, read from the tagged object itself (the tag is one of
// its unknown keys) or from the array after the tag.
template <>
struct RecordOf<pq::context::Single> {
  static constexpr auto def() {
    return record<pq::context::Single>("variant QueueContext::Single", field("mediaId", &pq::context::Single::media_id));
  }
};
template <>
struct RecordOf<pq::context::Album> {
  static constexpr auto def() {
    return record<pq::context::Album>("variant QueueContext::Album", field("albumId", &pq::context::Album::album_id));
  }
};
template <>
struct RecordOf<pq::context::Series> {
  static constexpr auto def() {
    return record<pq::context::Series>("variant QueueContext::Series",
                                       field("seriesId", &pq::context::Series::series_id));
  }
};
template <>
struct RecordOf<pq::context::Season> {
  static constexpr auto def() {
    using S = pq::context::Season;
    return record<S>("variant QueueContext::Season", field("seriesId", &S::series_id), field("season", &S::season));
  }
};
template <>
struct RecordOf<pq::context::List> {
  static constexpr auto def() {
    return record<pq::context::List>("variant QueueContext::List", field("listId", &pq::context::List::list_id));
  }
};
template <>
struct RecordOf<pq::context::BrowseRow> {
  static constexpr auto def() {
    return record<pq::context::BrowseRow>("variant QueueContext::BrowseRow", field("key", &pq::context::BrowseRow::key));
  }
};
// The permutation is stored next to the seed and read back as it stands; reading does not run
// shuffle_permutation again.
template <>
struct RecordOf<pq::order::Shuffled> {
  static constexpr auto def() {
    using S = pq::order::Shuffled;
    return record<S>("variant Order::Shuffled", field("seed", &S::seed), field("perm", &S::perm));
  }
};

// Two places repeat this table by hand: serialize_queue_snapshot writes the same seven members in
// the same order, and read_queue_snapshot refuses arrays of more than seven elements. A new field
// has to be added to all of them.
template <>
struct RecordOf<pq::SnapshotFields> {
  static constexpr auto def() {
    using S = pq::QueueSnapshot;
    return record<pq::SnapshotFields>(
        "QueueSnapshot", field("context", &S::context, Presence::optional), field("entries", &S::entries),
        field("userQueue", &S::user_queue), field("cursor", &S::cursor, Presence::optional),
        field("order", &S::order), field("repeat", &S::repeat).read_with(read_enum_or_map<pq::Repeat>),
        field("revision", &S::revision));
  }
};

template <>
struct Codec<std::deque<std::string>> {
  static Result<void, Error> read(const Value& v, std::deque<std::string>& out) {
    // Reading goes through the vector codec, so a deque accepts the same input and reports the
    // same errors. `out` is replaced only once every string has been read.
    std::vector<std::string> items;
    VORN_TRY_VOID(Codec<std::vector<std::string>>::read(v, items));
    out.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    return {};
  }
  static Json write(const std::deque<std::string>& xs) {
    Json a = Json::array();
    for (const auto& x : xs) a.push_back(x);
    return a;
  }
};

// Any JSON value is kept as it is, with no check of its shape, so this reader has no error of its
// own to return.
Result<void, Error> Codec<pq::JsonValue>::read(const Value& v, pq::JsonValue& out) {
  out = pq::JsonValue(to_ordered(v));
  return {};
}
Json Codec<pq::JsonValue>::write(const pq::JsonValue& x) { return x.get(); }

Result<void, Error> Codec<pq::QueueEntry>::read(const Value& v, pq::QueueEntry& out) {
  pq::EntryFields fields;
  VORN_TRY_VOID(Codec<pq::EntryFields>::read(v, fields));
  out = std::move(static_cast<pq::QueueEntry&>(fields));
  return {};
}
Json Codec<pq::QueueEntry>::write(const pq::QueueEntry& x) {
  return Codec<pq::EntryFields>::write(static_cast<const pq::EntryFields&>(x));
}

// Building the SharedEntry serializes the record again. Its cached text is therefore the compact
// form written here, not a copy of the input with its spacing or unknown keys.
Result<void, Error> Codec<pq::SharedEntry>::read(const Value& v, pq::SharedEntry& out) {
  pq::QueueEntry entry;
  VORN_TRY_VOID(Codec<pq::QueueEntry>::read(v, entry));
  out = pq::SharedEntry(std::move(entry));
  return {};
}
// Writes a tree from the record; the cached text serves only the text form of a snapshot.
Json Codec<pq::SharedEntry>::write(const pq::SharedEntry& x) { return Codec<pq::QueueEntry>::write(x.get()); }

namespace {

// The shared lists (entries, play positions) read as the vector they are
// made from and write as the array of their elements.
template <class Element, class List>
Result<void, Error> read_shared_list(const Value& v, List& out) {
  // The elements are collected first because the list is built from a complete vector; an
  // EntryList, for example, packs it into leaves in its constructor. A bad element returns early
  // and leaves the old list in place.
  std::vector<Element> items;
  VORN_TRY_VOID(Codec<std::vector<Element>>::read(v, items));
  out = List(std::move(items));
  return {};
}
template <class Element, class List>
Json write_shared_list(const List& xs) {
  Json a = Json::array();
  // The JSON type has no reserve of its own, so the array inside it is reached directly to avoid
  // regrowing on a long queue.
  a.get_ref<Json::array_t&>().reserve(xs.size());
  for (const auto& x : xs) a.push_back(Codec<Element>::write(x));
  return a;
}

}  // namespace

Result<void, Error> Codec<pq::EntryList>::read(const Value& v, pq::EntryList& out) {
  return read_shared_list<pq::SharedEntry>(v, out);
}
Json Codec<pq::EntryList>::write(const pq::EntryList& xs) { return write_shared_list<pq::SharedEntry>(xs); }

Result<void, Error> Codec<pq::PlayPositions>::read(const Value& v, pq::PlayPositions& out) {
  return read_shared_list<std::uint64_t>(v, out);
}
Json Codec<pq::PlayPositions>::write(const pq::PlayPositions& xs) { return write_shared_list<std::uint64_t>(xs); }

namespace {

// Finds the alternative for a run-time index by recursion over I, then reads its payload. `out` is
// assigned only after the payload was read, so an error leaves the previous alternative in place.
template <class Variant, std::size_t I = 0>
Result<void, Error> read_alternative(std::size_t index, const Value& payload, Variant& out) {
  if constexpr (I < std::variant_size_v<Variant>) {
    if (index != I) return read_alternative<Variant, I + 1>(index, payload, out);
    using T = std::variant_alternative_t<I, Variant>;
    T value{};
    if constexpr (std::is_same_v<T, pq::order::Linear>) {
      // No payload: an object's other members are skipped, an array holds the tag alone.
      if (payload.is_array() && !payload.items.empty())
        return fail(invalid_length(payload.items.size(), "0 elements in sequence", payload.pos));
    } else {
      VORN_TRY_VOID(Codec<T>::read(payload, value));
    }
    out = std::move(value);
    return {};
  } else {
    // Ends the recursion; reached only if a tag table has more names than the variant has
    // alternatives.
    return fail(Error("no such variant"));
  }
}

// Reads a record tagged by "type": from an object (the tag anywhere among
// its members, the payload from the same object) or from [tag, payload...].
template <class Variant>
Result<void, Error> read_tagged(const Value& v, std::string_view what, std::span<const std::string_view> tags,
                                Variant& out) {
  if (v.is_object()) {
    // The whole object goes on as the payload, its "type" member included, because the record
    // codec passes over keys it does not know.
    VORN_TRY(std::size_t index, read_tag(v, "type", what, tags));
    return read_alternative(index, v, out);
  }
  if (v.is_array()) {
    if (v.items.empty()) return fail(missing_field("type", v.pos));
    VORN_TRY(std::size_t index, variant_index(v.items.front(), tags));
    // `v` is const, so the elements after the tag are copied into a new array. ["shuffled", 7, [1,
    // 0]] gives index 1 and the payload [7, [1, 0]], from which the record takes seed 7 and perm
    // [1, 0]. The position of the outer array is kept for error messages.
    Value payload;
    payload.kind = Kind::array;
    payload.pos = v.pos;
    payload.items.assign(v.items.begin() + 1, v.items.end());
    return read_alternative(index, payload, out);
  }
  return fail(invalid_type(v, what));
}

// Writes the object form only, with "type" as the first member, followed by the payload's members
// on the same level. A linear order has no payload and becomes {"type":"linear"}.
template <class Variant>
Json write_tagged(const Variant& x, std::span<const std::string_view> tags) {
  Json out = Json::object();
  out["type"] = std::string(tags[x.index()]);
  std::visit(
      [&](const auto& alt) {
        using T = std::decay_t<decltype(alt)>;
        if constexpr (!std::is_same_v<T, pq::order::Linear>) {
          Json payload = Codec<T>::write(alt);
          auto& members = out.get_ref<Json::object_t&>();
          // The members are appended directly, without a search for an existing key, so no
          // alternative may have a field named "type" itself: the key would appear twice.
          for (auto& m : payload.get_ref<Json::object_t&>()) members.emplace_back(m.first, std::move(m.second));
        }
      },
      x);
  return out;
}

// The position is the index of the alternative in Order. read_tagged and write_tagged both depend
// on that, so a new order needs its tag at the matching place.
constexpr std::string_view kOrderTags[] = {"linear", "shuffled"};

}  // namespace

Result<void, Error> Codec<pq::QueueContext>::read(const Value& v, pq::QueueContext& out) {
  return read_tagged(v, "internally tagged enum QueueContext", pq::kContextTags, out);
}
Json Codec<pq::QueueContext>::write(const pq::QueueContext& x) { return write_tagged(x, pq::kContextTags); }

Result<void, Error> Codec<pq::Order>::read(const Value& v, pq::Order& out) {
  return read_tagged(v, "internally tagged enum Order", kOrderTags, out);
}
Json Codec<pq::Order>::write(const pq::Order& x) { return write_tagged(x, kOrderTags); }

Result<void, Error> Codec<pq::QueueSnapshot>::read(const Value& v, pq::QueueSnapshot& out) {
  pq::SnapshotFields fields;
  VORN_TRY_VOID(Codec<pq::SnapshotFields>::read(v, fields));
  out = std::move(static_cast<pq::QueueSnapshot&>(fields));
  return {};
}
Json Codec<pq::QueueSnapshot>::write(const pq::QueueSnapshot& x) {
  return Codec<pq::SnapshotFields>::write(static_cast<const pq::SnapshotFields&>(x));
}

}  // namespace vorn::json

namespace vorn::playback_queue {

namespace {

// Strings built by code may hold invalid UTF-8; they are written with
// replacement characters rather than failing (writing never fails).
std::string compact_text(const nlohmann::ordered_json& j) {
  // The -1 puts everything on one line without spaces, and `false` leaves characters outside ASCII
  // unescaped. With the library's default error handler, invalid UTF-8 would throw here.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Goes from text to Value to record and stops at the first error, whether the text is not JSON or
// the JSON does not fit the record. The caller gets only the message, not a half-filled record.
template <class T>
Result<T, std::string> read_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error().text());
  T out{};
  if (auto r = json::Codec<T>::read(*v, out); !r) return fail(r.error().text());
  return out;
}

// The counterpart of read_text for JSON that is already parsed. It reports the error's message()
// where read_text reports its text().
template <class T>
Result<T, std::string> read_parsed(const nlohmann::json& value) {
  auto v = json::from_nlohmann(value);
  if (!v) return fail(v.error().message());
  T out{};
  if (auto r = json::Codec<T>::read(*v, out); !r) return fail(r.error().message());
  return out;
}

}  // namespace

// SharedEntry caches this text and snapshots include it unchanged, so it has to stay a complete
// JSON value that can stand as an array element.
std::string serialize_queue_entry(const QueueEntry& entry) { return compact_text(queue_entry_to_json(entry)); }
std::string serialize_queue_context(const QueueContext& context) {
  return compact_text(queue_context_to_json(context));
}
std::string serialize_order(const Order& order) { return compact_text(order_to_json(order)); }
// The tree form's text, with each entry's cached text spliced in rather than
// an entry tree built and dumped again for every snapshot. The buffer is
// sized once for the whole text plus room for a caller to frame it (the page's
// event call), so a large queue's text is written into one allocation.
std::string serialize_queue_snapshot(const QueueSnapshot& snapshot) {
  // The fixed pieces of the text below add up to 81 characters and are not counted separately.
  // They come out of this room, which leaves at least 175 for the caller's framing.
  constexpr std::size_t kFramingRoom = 256;
  // An absent context or cursor is written as null and not left out, so all seven members are
  // present in the text.
  const std::string context = snapshot.context ? compact_text(queue_context_to_json(*snapshot.context)) : "null";
  const std::string user_queue = compact_text(json::Codec<std::deque<std::string>>::write(snapshot.user_queue));
  const std::string cursor = snapshot.cursor ? std::to_string(*snapshot.cursor) : "null";
  const std::string order = compact_text(order_to_json(snapshot.order));
  const std::string revision = std::to_string(snapshot.revision);
  // The name is placed between quotes below without escaping, so a Repeat name must not contain a
  // quote, a backslash or a control character.
  const std::string_view repeat = repeat_text(snapshot.repeat);
  std::size_t bytes = kFramingRoom + context.size() + user_queue.size() + cursor.size() + order.size() +
                      revision.size() + repeat.size();
  // The extra 1 is for the comma. The first entry has none, so the sum is one too high for a queue
  // that is not empty, which does no harm in a reservation.
  for (const auto& e : snapshot.entries) bytes += e.json_text().size() + 1;
  std::string out;
  out.reserve(bytes);
  out += "{\"context\":";
  out += context;
  out += ",\"entries\":[";
  bool first = true;
  for (const auto& e : snapshot.entries) {
    // The exchange returns true only on the first pass, so a comma goes before each later entry.
    // Two entries give [a,b], and an empty queue gives [].
    if (!std::exchange(first, false)) out += ',';
    out += e.json_text();
  }
  out += "],\"userQueue\":";
  out += user_queue;
  out += ",\"cursor\":";
  out += cursor;
  out += ",\"order\":";
  out += order;
  out += ",\"repeat\":\"";
  out += repeat;
  out += "\",\"revision\":";
  out += revision;
  out += '}';
  return out;
}

nlohmann::ordered_json queue_entry_to_json(const QueueEntry& entry) { return json::Codec<QueueEntry>::write(entry); }
nlohmann::ordered_json queue_context_to_json(const QueueContext& context) {
  return json::Codec<QueueContext>::write(context);
}
nlohmann::ordered_json order_to_json(const Order& order) { return json::Codec<Order>::write(order); }
nlohmann::ordered_json queue_snapshot_to_json(const QueueSnapshot& snapshot) {
  return json::Codec<QueueSnapshot>::write(snapshot);
}

Result<QueueSnapshot, std::string> parse_queue_snapshot(std::string_view bytes) {
  return read_text<QueueSnapshot>(bytes);
}

// Takes a snapshot that is already parsed, as an object or as an array in field order. The length
// check comes first, so an array that is too long is refused before any of its elements is read.
Result<QueueSnapshot, std::string> read_queue_snapshot(const nlohmann::json& value) {
  // A parsed value has no text after the seventh element to complain about.
  if (value.is_array() && value.size() > 7)
    return fail(json::invalid_length(value.size(), "fewer elements in array", {}).message());
  return read_parsed<QueueSnapshot>(value);
}

Result<QueueEntry, std::string> parse_queue_entry(std::string_view text) { return read_text<QueueEntry>(text); }
Result<QueueEntry, std::string> read_queue_entry(const nlohmann::json& value) {
  return read_parsed<QueueEntry>(value);
}

}  // namespace vorn::playback_queue
