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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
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
/// immutable and shared, with its compact JSON text made once when the
/// entry is wrapped.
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

/// The queue's entry list, structurally shared: the entries lie in leaves
/// of at most kLeafSize, listed by an index, and copies of a list share the
/// index and the leaves. Copying a list (taking a snapshot) costs one
/// reference; an edit of a list that shares its index copies the index (a
/// pointer per leaf) and the one leaf it changes, and leaves the copies as
/// they were. An index or leaf held by this list alone is edited in place.
///
/// Thread: a list has one owner, as a vector would; copies of one list may
/// be read and dropped on other threads meanwhile.
class EntryList {
 public:
  static constexpr std::size_t kLeafSize = 256;
  class const_iterator;

  EntryList() = default;
  EntryList(std::vector<SharedEntry> entries);  // implicit, as a vector converts
  EntryList(std::initializer_list<SharedEntry> entries) : EntryList(std::vector<SharedEntry>(entries)) {}

  [[nodiscard]] std::size_t size() const { return index_ ? index_->ends.back() : 0; }
  [[nodiscard]] bool empty() const { return size() == 0; }
  /// The entry at `i` (< size()): a search among the leaves.
  const SharedEntry& operator[](std::size_t i) const {
    const auto& ends = index_->ends;
    const auto k = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), i) - ends.begin());
    return (*index_->leaves[k])[k == 0 ? i : i - ends[k - 1]];
  }
  const SharedEntry& front() const { return (*this)[0]; }
  const SharedEntry& back() const { return (*this)[size() - 1]; }
  [[nodiscard]] const_iterator begin() const;
  [[nodiscard]] const_iterator end() const;

  void push_back(SharedEntry entry) { insert(size(), std::move(entry)); }
  /// Puts `entry` before position `i` (<= size()).
  void insert(std::size_t i, SharedEntry entry);
  /// Removes the entry at `i` (< size()).
  void erase(std::size_t i);
  void clear() { index_.reset(); }
  /// Removes every entry `drop` holds for; a new index and leaves.
  template <class Pred>
  void erase_if(Pred drop);

  bool operator==(const EntryList& other) const;

 private:
  using Leaf = std::vector<SharedEntry>;  // never empty
  struct Index {
    std::vector<std::shared_ptr<Leaf>> leaves;
    std::vector<std::size_t> ends;  // ends[k]: the entries in leaves 0..k
  };
  // The index or leaf for an edit: a copy unless this list holds it alone.
  Index& own_index();
  Leaf& own_leaf(Index& index, std::size_t k);

  std::shared_ptr<Index> index_;  // null when empty
};

class EntryList::const_iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = SharedEntry;
  using difference_type = std::ptrdiff_t;
  using pointer = const SharedEntry*;
  using reference = const SharedEntry&;

  const_iterator() = default;
  reference operator*() const { return (*leaves_[leaf_])[at_]; }
  pointer operator->() const { return &**this; }
  const_iterator& operator++() {
    if (++at_ == leaves_[leaf_]->size()) {
      ++leaf_;
      at_ = 0;
    }
    return *this;
  }
  const_iterator operator++(int) {
    const_iterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const const_iterator& other) const { return leaf_ == other.leaf_ && at_ == other.at_; }

 private:
  friend class EntryList;
  const_iterator(const std::shared_ptr<Leaf>* leaves, std::size_t leaf) : leaves_(leaves), leaf_(leaf) {}
  const std::shared_ptr<Leaf>* leaves_ = nullptr;
  std::size_t leaf_ = 0;
  std::size_t at_ = 0;
};

inline EntryList::const_iterator EntryList::begin() const {
  return index_ ? const_iterator(index_->leaves.data(), 0) : const_iterator();
}
inline EntryList::const_iterator EntryList::end() const {
  return index_ ? const_iterator(index_->leaves.data(), index_->leaves.size()) : const_iterator();
}

template <class Pred>
void EntryList::erase_if(Pred drop) {
  std::vector<SharedEntry> kept;
  kept.reserve(size());
  for (const auto& e : *this)
    if (!drop(e)) kept.push_back(e);
  *this = EntryList(std::move(kept));
}

using SharedEntries = EntryList;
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

/// A shuffled queue's play order: positions in the entry list, immutable
/// and shared, so that copying an order (taking a snapshot, a delta) costs
/// one reference. The reducer only ever replaces an order whole.
///
/// Thread: immutable; copies may be read and dropped on any thread.
class PlayPositions {
 public:
  PlayPositions() = default;
  PlayPositions(std::vector<std::uint64_t> positions)  // implicit, as a vector converts
      : positions_(positions.empty() ? nullptr
                                     : std::make_shared<const std::vector<std::uint64_t>>(std::move(positions))) {}
  PlayPositions(std::initializer_list<std::uint64_t> positions)
      : PlayPositions(std::vector<std::uint64_t>(positions)) {}

  [[nodiscard]] std::size_t size() const { return positions_ ? positions_->size() : 0; }
  [[nodiscard]] bool empty() const { return size() == 0; }
  const std::uint64_t& operator[](std::size_t i) const { return (*positions_)[i]; }
  const std::uint64_t& front() const { return (*positions_)[0]; }
  [[nodiscard]] const std::uint64_t* begin() const { return positions_ ? positions_->data() : nullptr; }
  [[nodiscard]] const std::uint64_t* end() const { return begin() + size(); }

  bool operator==(const PlayPositions& other) const {
    return positions_ == other.positions_ || std::equal(begin(), end(), other.begin(), other.end());
  }

 private:
  std::shared_ptr<const std::vector<std::uint64_t>> positions_;  // null when empty
};

namespace order {
struct Linear {
  bool operator==(const Linear&) const = default;
};
struct Shuffled {
  std::uint64_t seed = 0;
  PlayPositions perm;  // positions in the entry list, in play order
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
