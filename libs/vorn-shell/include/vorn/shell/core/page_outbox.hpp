#pragma once
// PageOutbox: the events waiting for one page, bounded, sent in batches,
// with only the latest of each piece of state.
//
// Emitters on any thread push the script text of an event (event_script).
// The GTK thread takes the waiting events as one batch, evaluates it in the
// page and takes the next batch only once the page has run the previous one,
// so a page that falls behind is never handed more than one batch: what
// arrives meanwhile waits here. While waiting,
//   - an event that carries state (it has a key, see CoalesceRules) replaces
//     the waiting event of the same name and key, and goes last: the page
//     gets the latest state, once;
//   - every other event waits in order, up to `max_items` events and
//     `max_bytes` of text in all; beyond that a new one is dropped and
//     counted, and the next batch reports the count.
// A replaced event never counts as dropped: the latest state always arrives.
// A batch holds at most a budget of text that follows the page's pace: a
// batch the page took longer than `batch_time` over halves it (down to
// `min_batch_bytes`), a full one it ran in under half that doubles it (up to
// `batch_bytes`), so one batch never keeps the page from its input for long.
// A state whose text is costly (a whole queue) may be pushed unwritten
// (push_deferred): take() hands it over still unwritten at the head of a
// batch, and the taker has write() make its text, on a thread of its
// choosing, while the batch is in flight. Of a run of such states only the
// one the page gets is ever written; one pushed meanwhile waits, unwritten,
// for the next batch.
//
// Threads: every member may be called from any thread; one mutex (a leaf:
// nothing is called while it is held) guards the state.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorn::shell {

/// Which events carry state. A rule for an event name gives the key of a
/// payload: what the state is of (a download session, a queue, a library's
/// scan), or nullopt for a payload that is not state (it is then queued
/// like any other event). Thread-safe; rules are normally added at setup.
/// The GTK shell keeps its rules as managed state
/// (`app.try_state<CoalesceRules>()`); the headless application, which has
/// no page for events to wait for, has none.
class CoalesceRules {
 public:
  using KeyOf = std::function<std::optional<std::string>(const nlohmann::ordered_json& payload)>;
  /// Replaces the rule of `event`.
  void add(std::string event, KeyOf key_of);
  /// The key of `payload` under the rule of `event`; nullopt without a rule.
  [[nodiscard]] std::optional<std::string> key_of(std::string_view event, const nlohmann::ordered_json& payload) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, KeyOf, std::less<>> rules_;
};

struct OutboxLimits {
  std::size_t max_items = 10000;                 // events waiting at once
  std::size_t max_bytes = std::size_t{16} << 20;  // their script text, in all
  std::size_t batch_bytes = std::size_t{512} << 10;  // one batch's text at most (at least one event)
  std::size_t min_batch_bytes = std::size_t{16} << 10;  // the least the budget falls to (at most batch_bytes)
  std::chrono::microseconds batch_time{25'000};         // the page's time a batch should take
};

class PageOutbox {
 public:
  explicit PageOutbox(OutboxLimits limits = {});

  /// Queues the script text `call` of one event named `event`, with its
  /// state key if it has one. True when the caller must arrange for take()
  /// to be called (nothing was arranged yet): the first push after the
  /// outbox went idle.
  bool push(std::string_view event, const std::optional<std::string>& key, std::string call);
  /// The same for a state event whose script text `make_call` gives when
  /// the batch it heads is written (see write()); it counts no bytes while
  /// it waits, and a batch starts with it.
  bool push_deferred(std::string_view event, const std::string& key, std::function<std::string()> make_call);

  struct Batch {
    std::string script;     // the events' calls, in order, as one script
    std::size_t events = 0;
    std::uint64_t dropped = 0;  // events dropped since the previous batch
    /// Set when the batch starts with a state pushed unwritten: the maker
    /// of its call, which write() puts before `script`.
    std::function<std::string()> unwritten;
  };
  /// The next batch, marked in flight until done(). Nullopt when a batch is
  /// in flight already (its done() leads to the next take) or when nothing
  /// waits (the outbox goes idle: the next push asks for a take again).
  [[nodiscard]] std::optional<Batch> take();
  /// Makes the call of the state `batch` starts with, if it is unwritten,
  /// and puts it first in its script. Touches no outbox, so it may run on
  /// any thread while the batch is in flight.
  static void write(Batch& batch);
  /// The page has run the batch in flight (or it was lost with the page).
  void done();
  /// The page has run the batch in flight in `page_time`, from its hand-over
  /// to its end; the budget of the next batches follows it.
  void done(std::chrono::microseconds page_time);
  /// The text the next batch may hold (at least one event).
  [[nodiscard]] std::size_t batch_budget() const;
  /// The page cannot take events now (it is loading): the outbox keeps what
  /// waits and push() asks for no take until the next take() (the page's
  /// readiness) sends it.
  void pause();
  /// Drops every waiting event (the page has gone); not counted as dropped.
  void clear();

  [[nodiscard]] std::size_t waiting() const;
  /// Events dropped so far, reported or not.
  [[nodiscard]] std::uint64_t dropped() const;

 private:
  struct Entry {
    std::string call;
    std::function<std::string()> make_call;  // set for a deferred event, whose `call` is empty
    std::string slot;  // event name and key; empty for an event without a key
  };
  bool push_entry(std::string_view event, const std::optional<std::string>& key, Entry entry);
  // Unlinks `it` into `out`, so that what it holds is freed outside the lock.
  void take_out(std::list<Entry>::iterator it, std::list<Entry>& out);

  const OutboxLimits limits_;
  mutable std::mutex mutex_;
  std::list<Entry> queue_;
  std::unordered_map<std::string, std::list<Entry>::iterator> by_slot_;
  std::size_t bytes_ = 0;
  bool arranged_ = false;  // a take() will come: posted, or a batch in flight
  bool in_flight_ = false;
  bool paused_ = false;
  std::size_t budget_;
  bool last_full_ = false;  // the batch in flight stopped at the budget
  std::uint64_t unreported_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace vorn::shell
