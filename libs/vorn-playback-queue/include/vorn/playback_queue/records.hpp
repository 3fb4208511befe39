#pragma once
// The playback queue's value records: entries (`QueueEntry` with its
// `ItemRef`, `ItemCard`, `Artwork`, `CreditRef`), the context an entry list
// comes from, the play order, the repeat mode and the whole `QueueSnapshot`.
//
// Every record is written compact with all members present in declaration
// order (an empty optional as null). Reading takes an object (keys in any
// order, unknown keys skipped) or an array of the field values in order.
// Three readers exist for a snapshot, and they differ only where the
// sources differ:
//   parse_queue_snapshot(text)   the stored file: a member given twice
//                                fails, errors end with " at line L column C",
//                                at most 127 arrays/objects open at once;
//   read_queue_snapshot(value)   the restore command's parsed argument.
// Queue events read their entries, context and repeat through events.hpp.
//
// The codecs live in the .cpp files; this header only declares them.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <vorn/base/result.hpp>

namespace vorn::playback_queue {

/// What sort of item an `ItemRef` names; the advance policy is chosen by it.
enum class PlayableKind : std::uint8_t { Track, Episode, Movie, Video, Photo };
/// How an entry came into the queue.
enum class EntryOrigin : std::uint8_t { Context, UserQueued, AutoSuggested };
enum class Repeat : std::uint8_t { Off, All, One };

[[nodiscard]] std::string_view playable_kind_text(PlayableKind k);  // "TRACK" ...
[[nodiscard]] std::string_view entry_origin_text(EntryOrigin o);     // "context" ...
[[nodiscard]] std::string_view repeat_text(Repeat r);                // "off" ...
/// Trims Unicode white space, upper-cases ASCII letters and matches the
/// five names and the aliases "AUDIO" (TRACK) and "IMAGE" (PHOTO).
[[nodiscard]] std::optional<PlayableKind> parse_item_kind(std::string_view text);

/// Any JSON value but null, held whole (object members in document order);
/// copies share the one immutable tree.
class JsonValue {
 public:
  JsonValue();  // an empty object
  explicit JsonValue(const nlohmann::ordered_json& j);
  [[nodiscard]] const nlohmann::ordered_json& get() const { return *value_; }
  bool operator==(const JsonValue& other) const;

 private:
  std::shared_ptr<const nlohmann::ordered_json> value_;
};

struct ItemRef {
  PlayableKind kind = PlayableKind::Track;
  std::string media_id;
  std::optional<std::string> target_key;
  std::optional<std::string> source;
  std::optional<std::string> playback_url;
  std::optional<bool> gapless;
  bool operator==(const ItemRef&) const = default;
};

struct Artwork {
  std::string url;
  std::optional<std::string> kind;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> blurhash;
  bool operator==(const Artwork&) const = default;
};

struct CreditRef {
  std::string name;
  std::optional<std::string> role;
  std::optional<std::string> person_id;
  bool operator==(const CreditRef&) const = default;
};

struct ItemCard {
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> description;
  std::vector<Artwork> artwork;
  std::optional<std::uint64_t> duration_ms;
  std::vector<CreditRef> people;
  std::vector<std::string> tags;
  std::optional<std::uint16_t> year;
  std::optional<std::string> series_title;
  std::optional<std::uint16_t> season_number;
  std::optional<std::uint16_t> episode_number;
  std::optional<std::string> album_title;
  std::optional<std::string> artist_credit;
  std::optional<std::uint16_t> track_number;
  std::optional<JsonValue> extra;
  bool operator==(const ItemCard&) const = default;
};

struct QueueEntry {
  std::string id;
  ItemRef item;
  ItemCard card;
  EntryOrigin origin = EntryOrigin::Context;
  bool operator==(const QueueEntry&) const = default;
};

/// One entry as the queue state and every snapshot taken of it hold it:
/// immutable and shared, so a snapshot copies a pointer per entry, with its
/// compact JSON text made once when the entry is wrapped.
class SharedEntry {
 public:
  SharedEntry();                  // an empty entry
  SharedEntry(QueueEntry entry);  // implicit: an entry is wrapped where it is stored
  [[nodiscard]] const QueueEntry& get() const { return node_->entry; }
  const QueueEntry& operator*() const { return node_->entry; }
  const QueueEntry* operator->() const { return &node_->entry; }
  /// The entry's compact JSON text, as serialize_queue_entry gives it.
  [[nodiscard]] const std::string& json_text() const { return node_->text; }
  bool operator==(const SharedEntry& other) const { return node_ == other.node_ || get() == other.get(); }

 private:
  struct Node {
    QueueEntry entry;
    std::string text;
  };
  std::shared_ptr<const Node> node_;
};

using SharedEntries = std::vector<SharedEntry>;
[[nodiscard]] SharedEntries share_entries(std::vector<QueueEntry> entries);

namespace context {
struct Single {
  std::string media_id;
  bool operator==(const Single&) const = default;
};
struct Album {
  std::string album_id;
  bool operator==(const Album&) const = default;
};
struct Series {
  std::string series_id;
  bool operator==(const Series&) const = default;
};
struct Season {
  std::string series_id;
  std::uint32_t season = 0;
  bool operator==(const Season&) const = default;
};
struct List {
  std::string list_id;
  bool operator==(const List&) const = default;
};
struct BrowseRow {
  std::string key;
  bool operator==(const BrowseRow&) const = default;
};
}  // namespace context

/// Where the entries come from; alternatives in tag order
/// "single", "album", "series", "season", "list", "browseRow".
using QueueContext =
    std::variant<context::Single, context::Album, context::Series, context::Season, context::List, context::BrowseRow>;

namespace order {
struct Linear {
  bool operator==(const Linear&) const = default;
};
struct Shuffled {
  std::uint64_t seed = 0;
  std::vector<std::uint64_t> perm;  // positions in the entry list, in play order
  bool operator==(const Shuffled&) const = default;
};
}  // namespace order

/// The play order: "linear" or "shuffled".
using Order = std::variant<order::Linear, order::Shuffled>;

struct QueueSnapshot {
  std::optional<QueueContext> context;
  SharedEntries entries;
  std::deque<std::string> user_queue;  // front plays first
  std::optional<std::uint64_t> cursor;
  Order order = order::Linear{};
  Repeat repeat = Repeat::Off;
  std::uint64_t revision = 0;
  bool operator==(const QueueSnapshot&) const = default;
};

// ---------------------------------------------------------------- writing

[[nodiscard]] std::string serialize_queue_entry(const QueueEntry& entry);
[[nodiscard]] std::string serialize_queue_context(const QueueContext& context);
[[nodiscard]] std::string serialize_order(const Order& order);
[[nodiscard]] std::string serialize_queue_snapshot(const QueueSnapshot& snapshot);
/// The same documents as member-ordered trees.
[[nodiscard]] nlohmann::ordered_json queue_entry_to_json(const QueueEntry& entry);
[[nodiscard]] nlohmann::ordered_json queue_context_to_json(const QueueContext& context);
[[nodiscard]] nlohmann::ordered_json order_to_json(const Order& order);
[[nodiscard]] nlohmann::ordered_json queue_snapshot_to_json(const QueueSnapshot& snapshot);

// ---------------------------------------------------------------- reading

/// The whole content of "playback-queue.json".
[[nodiscard]] Result<QueueSnapshot, std::string> parse_queue_snapshot(std::string_view bytes);
/// A snapshot given as an already parsed value (the restore command).
[[nodiscard]] Result<QueueSnapshot, std::string> read_queue_snapshot(const nlohmann::json& value);
/// One entry from JSON text (same rules as inside the stored file).
[[nodiscard]] Result<QueueEntry, std::string> parse_queue_entry(std::string_view text);
[[nodiscard]] Result<QueueEntry, std::string> read_queue_entry(const nlohmann::json& value);

}  // namespace vorn::playback_queue
