#pragma once
// The queue core: one `QueueState` changed only through one event at a time
// (`apply_queue_mutation`) or a whole snapshot (`restore_queue`). Pure: no
// input or output, no clock, no thread, no lock; every outcome is an effect
// appended to the caller's list, to be acted on in list order.
//
// Thread: a state has one owner (the queue host task); nothing here is
// shared.
//
// Counters: positions never wrap (a cursor of 2^64-1 has no next entry);
// the revision and the shuffle seed count modulo 2^64.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/playback_queue/effects.hpp>
#include <vorn/playback_queue/events.hpp>
#include <vorn/playback_queue/records.hpp>

namespace vorn::playback_queue {

/// How the current entry's kind is followed; derived, never stored.
struct AdvancePolicy {
  std::optional<std::uint64_t> dwell_ms;
  std::uint64_t low_water = 0;
  bool auto_advance = true;
  bool repeat_one_applies = true;
  bool advance_on_engine_end = true;
  bool advance_while_queued = false;
  bool operator==(const AdvancePolicy&) const = default;
};

/// The fixed per-kind table.
[[nodiscard]] AdvancePolicy policy_for(PlayableKind kind);

inline constexpr std::uint64_t kPreloadLeadMs = 8000;
inline constexpr std::uint64_t kWindowLimit = 200;

struct QueueState {
  std::optional<std::uint64_t> cursor;
  std::optional<AdvancePolicy> policy;
  SharedEntries entries;
  std::deque<std::string> user_queue;  // front plays first
  Order order = order::Linear{};
  std::optional<QueueContext> context;
  std::uint64_t revision = 0;
  bool needs_more_pending = false;
  Repeat repeat = Repeat::Off;
};

using Effects = std::vector<QueueEffect>;

void restore_queue(QueueState& state, QueueSnapshot snapshot);
[[nodiscard]] QueueSnapshot make_queue_snapshot(const QueueState& state);
[[nodiscard]] std::optional<std::uint64_t> find_entry_index(const QueueState& state, std::string_view id);
[[nodiscard]] const QueueEntry* current_entry(const QueueState& state);
[[nodiscard]] std::optional<std::uint64_t> next_index(const QueueState& state);
[[nodiscard]] std::optional<QueueEntry> peek_next_entry(const QueueState& state);
void select_entry(QueueState& state, std::uint64_t index, Effects& effects);
void load_current(QueueState& state, Effects& effects);
void check_needs_more(QueueState& state, Effects& effects);
void select_entry_silently(QueueState& state, std::uint64_t index, Effects& effects);
void advance_queue(QueueState& state, bool user_skip, Effects& effects);
void replace_queue(QueueState& state, QueueContext context, std::vector<QueueEntry> entries, Effects& effects);

/// The reducer: changes `state` by `event` and returns what to do.
[[nodiscard]] Effects apply_queue_mutation(QueueState& state, QueueEvent event);

}  // namespace vorn::playback_queue
