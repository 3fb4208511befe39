/*
 * Turns JSON text into a `Value` tree, or into nlohmann's own tree, by handling the callbacks of
 * nlohmann's SAX reader. The `Value` entry points go through `run_parse`: a counting iterator
 * feeds the reader and updates a shared position, while `Builder` stacks the open containers and
 * attaches each finished value to its parent. A tag check or an element sink can step in as values
 * arrive directly under the root. `parse_tree` goes its own way, with a depth-counting builder and
 * byte offsets. A callback that refuses stores its error before returning false, because the
 * reader then stops without reporting anything itself.
 */
#include <vorn/json/list_reader.hpp>
#include <vorn/json/parse.hpp>
#include <vorn/json/tagged_parse.hpp>

#include <fmt/format.h>

#include <iterator>
#include <string>

namespace vorn::json {

namespace {

// Where the reader has got to; the iterator below advances it, so SAX
// callbacks can tell the position of what they were just given.
struct Tracker {
  std::uint32_t line = 1;
  // Column of the last character read, 0 before the first one of a line.
  std::uint32_t column = 0;
  [[nodiscard]] Pos pos() const { return Pos{line, column}; }
};

// The reader works on copies of the iterators it is given, so the count lives behind a pointer
// that the copies share.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, Tracker* t) : p_(p), t_(t) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    // The character is judged before the pointer moves on. A newline becomes column 0 of the next
    // line, so the first character after it is at column 1.
    if (*p_ == '\n') {
      ++t_->line;
      t_->column = 0;
    } else {
      ++t_->column;
    }
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  Tracker* t_;
};

// Builds a Value tree keeping every member (repeats too) in text order.
class Builder {
 public:
  // `tag_key` and `check` are borrowed, like the tracker, and must outlive the parse; a null
  // `check` turns tag judging off whatever the key.
  Builder(const Tracker& t, ParseOptions options, std::string_view tag_key = {}, const TagCheck* check = nullptr)
      : t_(t), max_depth_(options.max_depth), name_trailing_comma_(options.name_trailing_comma),
        tag_key_(tag_key), check_(check) {}

  bool null() { return put(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Kind::boolean;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(std::int64_t i) {
    Value v;
    // `-0` arrives here as the signed value 0 and ends up as unsigned_integer, like a plain `0`.
    v.set_signed(i);
    return put(std::move(v));
  }
  bool number_unsigned(std::uint64_t u) {
    Value v;
    v.kind = Kind::unsigned_integer;
    v.unsigned_integer = u;
    return put(std::move(v));
  }
  // Integers beyond 64 bits also come this way, such as 18446744073709551616. The second argument,
  // the number's source text, is dropped.
  bool number_float(double d, const std::string&) {
    Value v;
    v.kind = Kind::floating;
    v.floating = d;
    return put(std::move(v));
  }
  bool string(std::string& s) {
    Value v;
    v.kind = Kind::string;
    v.string = std::move(s);
    return put(std::move(v));
  }
  // JSON text has no binary values; the SAX interface requires the callback all the same.
  bool binary(nlohmann::json::binary_t&) { return put(Value{}); }
  bool start_object(std::size_t) { return open(Kind::object); }
  bool key(std::string& k) {
    pending_key_ = std::move(k);
    pending_key_pos_ = t_.pos();
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    if (what.find("; expected end of input") != std::string::npos) {
      error_ = Error("trailing characters", t_.pos());
    } else if (name_trailing_comma_ && after_comma(what)) {
      error_ = Error("trailing comma", t_.pos());
    } else if (what.find("unexpected end of input") != std::string::npos) {
      error_ = Error("EOF while parsing a value", t_.pos());
    } else {
      // nlohmann's text after its own position prefix: "syntax error while
      // parsing value - invalid literal; last read: 'tru'".
      auto colon = what.find(": ");
      error_ = Error(colon == std::string::npos ? what : what.substr(colon + 2), t_.pos());
    }
    return false;
  }

  /// Hands each element of a root array to `sink` as soon as it is read,
  /// instead of keeping it in the tree; an error from it stops the parse.
  void stream_root_elements(const ElementSink* sink) { sink_ = sink; }

  [[nodiscard]] Value take_root() { return std::move(root_); }
  [[nodiscard]] const std::optional<Error>& error() const { return error_; }

 private:
  // A closing bracket where an element must come, or a closing brace where
  // a key must come: only a comma can have led there.
  [[nodiscard]] bool after_comma(const std::string& what) const {
    // A lone `]` as the whole text fails with nothing open and keeps the reader's wording.
    if (stack_.empty()) return false;
    const Kind open_kind = stack_.back().value.kind;
    if (open_kind == Kind::array) return what.find("while parsing value - unexpected ']'") != std::string::npos;
    return what.find("while parsing object key - unexpected '}'") != std::string::npos;
  }

  bool open(Kind k) {
    // The container about to open is counted too: with a `max_depth` of 2, `[1]` reads, but the
    // second bracket of `[[` finds one open, 1 + 1 >= 2, and is refused. A limit of 0 or 1 refuses
    // even the first container.
    if (stack_.size() + 1 >= max_depth_) {
      error_ = Error("recursion limit exceeded", t_.pos());
      return false;
    }
    Frame f;
    f.value.kind = k;
    // The key moves into the frame because keys read inside this container overwrite
    // `pending_key_`; `close` puts it back.
    if (!stack_.empty() && stack_.back().value.kind == Kind::object) {
      f.key = std::move(pending_key_);
      f.key_pos = pending_key_pos_;
    }
    stack_.push_back(std::move(f));
    return true;
  }
  bool close() {
    // The frame must be off the stack before `put`, which attaches to whatever is on top. In
    // `{"a":{"b":1}}` the inner brace restores "a" as the pending key, and the finished object
    // becomes the root's member "a".
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    f.value.pos = t_.pos();
    if (!stack_.empty() && stack_.back().value.kind == Kind::object) {
      pending_key_ = std::move(f.key);
      pending_key_pos_ = f.key_pos;
    }
    return put(std::move(f.value), /*positioned=*/true);
  }
  bool put(Value v, bool positioned = false) {
    if (!positioned) v.pos = t_.pos();
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    auto& top = stack_.back().value;
    // A tag that is itself a container gets here only when it closes, so an error inside it is
    // reported first. In an object each member with the tag key is judged, repeats included; in an
    // array the first element is known by `items` being empty.
    if (check_ && stack_.size() == 1) {
      // A member of the root: the tag is judged before anything after it is read.
      const bool is_tag = top.kind == Kind::array ? top.items.empty() : pending_key_ == tag_key_;
      if (is_tag) {
        if (auto e = (*check_)(v, top.kind == Kind::array ? Pos{} : pending_key_pos_)) {
          error_ = std::move(*e);
          return false;
        }
      }
    }
    // A streamed element is not appended, so the root array comes back empty. Under a root object
    // the members are kept as usual.
    if (sink_ != nullptr && stack_.size() == 1 && top.kind == Kind::array) {
      if (auto handed = (*sink_)(v); !handed) {
        error_ = std::move(handed.error());
        return false;
      }
      return true;
    }
    if (top.kind == Kind::array) {
      top.items.push_back(std::move(v));
    } else {
      top.members.push_back(Member{std::move(pending_key_), pending_key_pos_, std::move(v)});
    }
    return true;
  }

  struct Frame {
    Value value;
    std::string key;  // this container's key in its parent object
    Pos key_pos;
  };
  const Tracker& t_;
  unsigned max_depth_;
  bool name_trailing_comma_;
  std::string_view tag_key_;
  const TagCheck* check_;
  const ElementSink* sink_ = nullptr;
  std::vector<Frame> stack_;
  std::string pending_key_;
  Pos pending_key_pos_;
  Value root_;
  std::optional<Error> error_;
};

}  // namespace

namespace {
// No caller passes both a check and a sink. Streamed elements never fill `items`, so with both,
// each root element would pass for the first and be judged as the tag.
Result<Value, Error> run_parse(std::string_view text, ParseOptions options, std::string_view tag_key,
                               const TagCheck* check, const ElementSink* sink = nullptr) {
  Tracker tracker;
  Builder builder(tracker, options, tag_key, check);
  builder.stream_root_elements(sink);
  CountingIterator first(text.data(), &tracker);
  CountingIterator last(text.data() + text.size(), &tracker);
  bool ok = false;
  try {
    // Strict mode makes the reader look for the end of the text after the root value, so this can
    // still fail once `root_` is filled; that tree is then dropped.
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what(), tracker.pos()));
  }
  if (!ok || builder.error()) {
    if (builder.error()) return fail(*builder.error());
    return fail(Error("invalid JSON", tracker.pos()));
  }
  return builder.take_root();
}
}  // namespace

Result<Value, Error> parse(std::string_view text, ParseOptions options) {
  return run_parse(text, options, {}, nullptr);
}

Result<Value, Error> parse_tagged(std::string_view text, std::string_view tag_key, const TagCheck& check,
                                  ParseOptions options) {
  return run_parse(text, options, tag_key, &check);
}

// Elements are handed over before the rest of the text is read, so whatever `element` did with
// them stands even if the parse fails later.
Result<Value, Error> parse_elements(std::string_view text, const ElementSink& element, ParseOptions options) {
  return run_parse(text, options, {}, nullptr, &element);
}

Result<nlohmann::ordered_json, Error> parse_ordered(std::string_view text, ParseOptions options) {
  VORN_TRY(Value v, parse(text, options));
  return to_ordered(v);
}

namespace {
// nlohmann's own tree builder, refusing a container past the bound before
// it is opened.
class BoundedTreeBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

 public:
  // `false` stops the base from throwing on a syntax error: its `parse_error` returns false and
  // the failure is picked up from `error_`.
  BoundedTreeBuilder(nlohmann::json& root, unsigned max_depth) : Base(root, false), max_depth_(max_depth) {}
  // The base functions are not virtual. These take their place because `sax_parse` is a template
  // over the handler type and receives a pointer to this class. `enter` runs first, so a refused
  // container is never added to the tree.
  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_object() {
    --open_;
    return Base::end_object();
  }
  bool end_array() {
    --open_;
    return Base::end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    const auto colon = what.find(": ");
    error_ = Error(fmt::format("{} at byte {}", colon == std::string::npos ? what : what.substr(colon + 2),
                               position));
    return Base::parse_error(position, token, ex);
  }
  [[nodiscard]] const std::optional<Error>& error() const { return error_; }

 private:
  bool enter() {
    // The same arithmetic as `Builder::open`, so both readers refuse at the same level. A refusal
    // leaves `open_` as it was and ends the parse, which keeps the decrements in the end callbacks
    // paired with increments.
    if (open_ + 1 >= max_depth_) {
      error_ = Error("recursion limit exceeded");
      return false;
    }
    ++open_;
    return true;
  }
  unsigned max_depth_;
  unsigned open_ = 0;
  std::optional<Error> error_;
};
}  // namespace

Result<nlohmann::json, Error> parse_tree(std::string_view text, unsigned max_depth) {
  nlohmann::json root;
  BoundedTreeBuilder builder(root, max_depth);
  bool ok = false;
  try {
    // The builder fills `root` in place; after a failure it may hold part of a tree and is not
    // returned.
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()));
  }
  if (!ok || builder.error()) return fail(builder.error() ? *builder.error() : Error("invalid JSON"));
  return root;
}

}  // namespace vorn::json
