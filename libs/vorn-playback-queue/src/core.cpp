/*
 * Applies one queue event at a time to the state and answers with an ordered list of effects,
 * which are only described here and not carried out. apply_queue_mutation dispatches to the on()
 * overload for the event; handlers that start an entry go through select_and_load, and endings and
 * skips go through advance_queue. The cursor and a shuffled order hold positions in the entry
 * list, while the user queue holds entry ids. Where a handler raises the revision, it does so
 * before building the delta or snapshot, so that the message carries the new number.
 */
#include <vorn/playback_queue/core.hpp>
#include <vorn/playback_queue/order.hpp>

#include <algorithm>
#include <iterator>
#include <limits>

namespace vorn::playback_queue {

namespace {

std::uint64_t entry_count(const QueueState& s) { return s.entries.size(); }

// i + 1 when that is a position of a list of `n` (never wrapping).
std::optional<std::uint64_t> following(std::uint64_t i, std::uint64_t n) {
  // With n = 3, i = 1 gives 2 and i = 2 gives nothing; with n = 0 nothing passes.
  if (i >= n || i == std::numeric_limits<std::uint64_t>::max() || i + 1 >= n) return std::nullopt;
  return i + 1;
}

// Turns an entry position into its place in the play order by a linear search: in perm {2, 0, 1},
// cursor 0 is at place 1.
std::optional<std::size_t> perm_position(const order::Shuffled& s, std::uint64_t cursor) {
  auto it = std::find(s.perm.begin(), s.perm.end(), cursor);
  if (it == s.perm.end()) return std::nullopt;
  return static_cast<std::size_t>(it - s.perm.begin());
}

void emit_delta(Effects& effects, QueueDelta d) { effects.emplace_back(effect::EmitDelta{std::move(d)}); }
void emit_snapshot(const QueueState& s, Effects& effects) {
  effects.emplace_back(effect::EmitSnapshot{make_queue_snapshot(s)});
}

void preload_if_next(const QueueState& s, Effects& effects) {
  if (auto next = peek_next_entry(s)) effects.emplace_back(effect::PreloadNext{std::move(*next), kPreloadLeadMs});
}

// Selecting comes first because load_current reads the cursor and the policy that select_entry
// sets; the other way round the old entry would be loaded again.
void select_and_load(QueueState& s, std::uint64_t i, Effects& effects) {
  select_entry(s, i, effects);
  load_current(s, effects);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against max - b, which cannot wrap, instead of testing a sum that already might have.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// -------------------------------------------------------------- events

void on(QueueState& s, event::StartFrom e, Effects& fx) {
  const bool empty = e.entries.empty();
  // Copied before the move below, because an empty start still needs the context for its window
  // request.
  QueueContext context = e.context;
  replace_queue(s, std::move(e.context), std::move(e.entries), fx);
  if (empty) {
    fx.emplace_back(effect::RequestWindow{std::move(context), 0, kWindowLimit});
    return;
  }
  std::uint64_t i = 0;
  // An id that is not in the list falls back to the first entry.
  if (e.start_entry_id)
    if (auto found = find_entry_index(s, *e.start_entry_id)) i = *found;
  select_and_load(s, i, fx);
}

void on(QueueState& s, event::ReplaceContext e, Effects& fx) {
  const bool empty = e.entries.empty();
  replace_queue(s, std::move(e.context), std::move(e.entries), fx);
  if (!empty) select_and_load(s, 0, fx);
}

void on(QueueState& s, event::AppendEntries e, Effects& fx) {
  // Each entry gets its own revision and delta: from revision 7, two entries go out as 8 and 9.
  // The list takes a copy because the delta then takes the entry itself.
  for (auto& entry : e.entries) {
    entry.origin = e.origin;
    s.entries.push_back(entry);
    ++s.revision;
    emit_delta(fx, delta::EntryAdded{s.entries.size() - 1, std::move(entry), s.revision});
  }
  // Cleared before the check, which would otherwise return early and not ask again when the batch
  // was too short.
  s.needs_more_pending = false;
  check_needs_more(s, fx);
  // Autoplay starts the first entry only when there is no cursor, so an append does not interrupt
  // the current one.
  if (e.autoplay && !s.cursor && !s.entries.empty()) select_and_load(s, 0, fx);
}

void on(QueueState& s, event::WindowLoaded e, Effects& fx) {
  // The lookup sees entries added earlier in this loop, so an id repeated within the batch is also
  // taken once. One snapshot then covers the whole batch.
  for (auto& entry : e.entries)
    if (!find_entry_index(s, entry.id)) s.entries.push_back(std::move(entry));
  ++s.revision;
  emit_snapshot(s, fx);
}

void on(QueueState& s, event::PlayNext, Effects& fx) { advance_queue(s, true, fx); }

void on(QueueState& s, event::PlayPrevious, Effects& fx) {
  if (!s.cursor) return;
  if (const auto* shuffled = std::get_if<order::Shuffled>(&s.order)) {
    auto p = perm_position(*shuffled, *s.cursor);
    if (!p || *p == 0) return;
    select_and_load(s, shuffled->perm[*p - 1], fx);
    return;
  }
  if (*s.cursor == 0) return;
  select_and_load(s, *s.cursor - 1, fx);
}

void on(QueueState& s, event::JumpTo e, Effects& fx) {
  if (auto i = find_entry_index(s, e.entry_id)) select_and_load(s, *i, fx);
}

void on(QueueState& s, event::QueueNext e, Effects& fx) {
  // The id is queued even when the entry is already listed; it is then played from where it lies,
  // and no delta is sent.
  s.user_queue.push_back(e.entry.id);
  if (find_entry_index(s, e.entry.id)) return;
  s.entries.push_back(e.entry);
  ++s.revision;
  emit_delta(fx, delta::EntryAdded{s.entries.size() - 1, std::move(e.entry), s.revision});
}

void on(QueueState& s, event::Remove e, Effects& fx) {
  auto found = find_entry_index(s, e.entry_id);
  if (!found) return;
  const std::uint64_t i = *found;
  // Holds the entry past the erase, since QueueEnded may still have to report it.
  SharedEntry removed = s.entries[i];
  s.entries.erase(i);
  std::erase(s.user_queue, e.entry_id);
  if (s.cursor && *s.cursor == i) {
    // The cursor keeps its number, so the entry after the removed one slides under it. Removing
    // the last of four (i = 3) leaves three entries and puts the cursor at 2.
    if (s.entries.empty()) s.cursor.reset();
    else s.cursor = std::min<std::uint64_t>(i, s.entries.size() - 1);
    ++s.revision;
    emit_delta(fx, delta::EntryRemoved{e.entry_id, s.revision});
    if (s.entries.empty()) {
      fx.emplace_back(effect::QueueEnded{removed.get(), EndedReason::UserSkip});
      return;
    }
    // The entry now at the cursor starts: its own kind decides the dwell
    // timer and the needs-more threshold of the load that follows.
    s.policy = policy_for(s.entries[*s.cursor]->item.kind);
    load_current(s, fx);
    return;
  }
  if (s.cursor && *s.cursor > i) --*s.cursor;
  ++s.revision;
  emit_delta(fx, delta::EntryRemoved{e.entry_id, s.revision});
}

// Cuts the queue down to the current entry, which becomes its own single context. No LoadItem is
// emitted, and without a current entry nothing changes.
void on(QueueState& s, event::Clear, Effects& fx) {
  const QueueEntry* current = current_entry(s);
  if (!current) return;
  SharedEntry keep = s.entries[*s.cursor];
  s.context = context::Single{keep->item.media_id};
  s.entries.clear();
  s.entries.push_back(std::move(keep));
  s.user_queue.clear();
  s.cursor = 0;
  s.order = order::Linear{};
  s.needs_more_pending = false;
  ++s.revision;
  emit_snapshot(s, fx);
}

void on(QueueState& s, event::Move e, Effects& fx) {
  const std::uint64_t n = entry_count(s);
  if (e.from >= n || e.to >= n) return;
  SharedEntry moving = s.entries[e.from];
  // The target is a position in the finished list, so the erase comes first: moving 0 to 2 in A B
  // C D gives B C D, then B C A D.
  s.entries.erase(e.from);
  s.entries.insert(e.to, std::move(moving));
  if (s.cursor) {
    std::uint64_t& c = *s.cursor;
    // Keeps the cursor on the same entry. Moving 0 to 2 shifts a cursor at 1 down to 0; moving 3
    // to 1 shifts a cursor at 1 up to 2.
    if (c == e.from) c = e.to;
    else if (e.from < c && c <= e.to) --c;
    else if (e.to <= c && c < e.from) ++c;
  }
  ++s.revision;
  emit_delta(fx, delta::EntryMoved{e.from, e.to, s.revision});
}

void on(QueueState& s, event::SetRepeat e, Effects& fx) {
  s.repeat = e.repeat;
  ++s.revision;
  emit_delta(fx, delta::RepeatChanged{e.repeat, s.revision});
}

void on(QueueState& s, event::SetShuffle e, Effects& fx) {
  if (e.shuffled) {
    // The seed equals the revision the delta will carry: at revision 7 both are 8. The cursor is
    // left alone, so the current entry stays current.
    const std::uint64_t seed = s.revision + 1;  // modulo 2^64
    s.order = order::Shuffled{seed, shuffle_permutation(entry_count(s), seed)};
  } else {
    s.order = order::Linear{};
  }
  ++s.revision;
  emit_delta(fx, delta::OrderChanged{s.order, s.revision});
}

void on(QueueState& s, event::CurrentEnded e, Effects& fx) {
  const bool engine = e.reason == EndReason::EngineEnded;
  if (s.policy) {
    // Under a policy only an engine end can be ignored; any other reason advances.
    if (!engine || s.policy->advance_on_engine_end) advance_queue(s, false, fx);
    return;
  }
  const QueueEntry* current = current_entry(s);
  if (current && current->item.kind == PlayableKind::Photo && engine) return;
  advance_queue(s, false, fx);
}

void on(QueueState& s, event::CurrentApproachingEnd, Effects& fx) {
  check_needs_more(s, fx);
  preload_if_next(s, fx);
}

// Follows a change of item reported by media id, without a LoadItem. The first entry with that
// media id is taken, and a report of the current one is ignored.
void on(QueueState& s, event::PlaylistAdvanced e, Effects& fx) {
  auto it = std::find_if(s.entries.begin(), s.entries.end(),
                         [&](const SharedEntry& x) { return x->item.media_id == e.media_id; });
  if (it == s.entries.end()) return;
  const auto i = static_cast<std::uint64_t>(std::distance(s.entries.begin(), it));
  if (s.cursor && *s.cursor == i) return;
  select_entry_silently(s, i, fx);
}

void on(QueueState& s, event::TimerFired, Effects& fx) { advance_queue(s, false, fx); }

void on(QueueState& s, event::SnapshotRequested, Effects& fx) { emit_snapshot(s, fx); }

void on(QueueState& s, event::DropForeignOrigin e, Effects& fx) {
  // A full copy, because erase_if builds a new list and the pointer from current_entry would not
  // outlive the old one.
  std::optional<QueueEntry> current;
  if (const QueueEntry* c = current_entry(s)) current = *c;
  s.entries.erase_if([&](const SharedEntry& x) { return x->item.source && *x->item.source != e.origin; });
  // Must follow the erase above, since it keeps just the ids still found in the filtered list. The
  // cursor is then looked up again by id, as positions have shifted.
  std::erase_if(s.user_queue, [&](const std::string& id) { return !find_entry_index(s, id); });
  s.cursor = current ? find_entry_index(s, current->id) : std::nullopt;
  ++s.revision;
  emit_snapshot(s, fx);
  if (current && !s.cursor) fx.emplace_back(effect::QueueEnded{std::move(*current), EndedReason::UserSkip});
}

}  // namespace

// Only photos have a dwell time, 5000 ms. Tracks ask for more entries at 3 remaining, the other
// kinds at 1.
AdvancePolicy policy_for(PlayableKind kind) {
  switch (kind) {
    case PlayableKind::Track: return {std::nullopt, 3, true, true, true, false};
    case PlayableKind::Episode: return {std::nullopt, 1, true, false, true, false};
    case PlayableKind::Movie: return {std::nullopt, 1, false, false, true, true};
    case PlayableKind::Video: return {std::nullopt, 1, true, true, true, false};
    case PlayableKind::Photo: return {5000, 1, true, true, false, false};
  }
  return {};
}

// Emits no effects, so nothing starts loading. The policy is not part of a snapshot and is derived
// again from the current entry's kind.
void restore_queue(QueueState& s, QueueSnapshot snapshot) {
  s.context = std::move(snapshot.context);
  s.entries = std::move(snapshot.entries);
  s.user_queue = std::move(snapshot.user_queue);
  s.cursor = snapshot.cursor;
  s.order = std::move(snapshot.order);
  s.repeat = snapshot.repeat;
  s.revision = snapshot.revision;
  const QueueEntry* current = current_entry(s);
  s.policy = current ? std::optional(policy_for(current->item.kind)) : std::nullopt;
  s.needs_more_pending = false;
}

// Entries and play order are shared, not copied, and later edits of the state leave the snapshot
// as it was; the user queue is copied.
QueueSnapshot make_queue_snapshot(const QueueState& s) {
  return QueueSnapshot{s.context, s.entries, s.user_queue, s.cursor, s.order, s.repeat, s.revision};
}

std::optional<std::uint64_t> find_entry_index(const QueueState& s, std::string_view id) {
  std::uint64_t i = 0;
  for (const auto& e : s.entries) {
    if (e->id == id) return i;
    ++i;
  }
  return std::nullopt;
}

// The pointer leads into the entry list, so copy the entry before editing the list. A cursor past
// the end counts as no current entry.
const QueueEntry* current_entry(const QueueState& s) {
  if (!s.cursor || *s.cursor >= entry_count(s)) return nullptr;
  return &s.entries[*s.cursor].get();
}

// Does not wrap at the end, even under repeat-all; advance_queue does that itself. In perm {2, 0,
// 1}, cursor 0 gives 1 and cursor 1 gives nothing.
std::optional<std::uint64_t> next_index(const QueueState& s) {
  if (!s.cursor) return std::nullopt;
  if (const auto* shuffled = std::get_if<order::Shuffled>(&s.order)) {
    auto p = perm_position(*shuffled, *s.cursor);
    if (!p || *p + 1 >= shuffled->perm.size()) return std::nullopt;
    return shuffled->perm[*p + 1];
  }
  return following(*s.cursor, entry_count(s));
}

// Looks ahead without consuming anything: the front of the user queue goes before the play order.
std::optional<QueueEntry> peek_next_entry(const QueueState& s) {
  if (s.repeat == Repeat::One) return std::nullopt;
  if (!s.user_queue.empty()) {
    auto i = find_entry_index(s, s.user_queue.front());
    if (!i) return std::nullopt;
    return s.entries[*i].get();
  }
  auto i = next_index(s);
  if (!i || *i >= entry_count(s)) return std::nullopt;
  return s.entries[*i].get();
}

void select_entry(QueueState& s, std::uint64_t i, Effects& fx) {
  s.cursor = i;
  if (i >= entry_count(s)) return;
  s.policy = policy_for(s.entries[i]->item.kind);
  ++s.revision;
  emit_delta(fx, delta::CursorMoved{s.entries[i]->id, i, s.revision});
}

void check_needs_more(QueueState& s, Effects& fx) {
  if (!s.policy) return;
  const std::uint64_t n = entry_count(s);
  std::uint64_t remaining = n;
  // With 10 entries, cursor 7 leaves 2; one queued id makes 3, which reaches a low water of 3.
  // Without a cursor the whole list counts as remaining.
  if (s.cursor) remaining = *s.cursor >= n ? 0 : n - *s.cursor - 1;
  remaining = saturating_add(remaining, s.user_queue.size());
  if (remaining > s.policy->low_water || s.needs_more_pending || !s.context) return;
  // Holds back further requests until an append, a replacement, a clear or a restore resets it.
  s.needs_more_pending = true;
  fx.emplace_back(effect::QueueNeedsMore{*s.context, remaining});
}

void load_current(QueueState& s, Effects& fx) {
  // Comes first, so that a dwell timer of the previous entry cannot advance the new one and the
  // SetTimer below is not cancelled.
  fx.emplace_back(effect::CancelTimer{TimerId::Dwell});
  const QueueEntry* current = current_entry(s);
  if (!current) return;
  fx.emplace_back(effect::LoadItem{*current, 0, true});
  if (s.policy && s.policy->dwell_ms) fx.emplace_back(effect::SetTimer{TimerId::Dwell, *s.policy->dwell_ms});
  preload_if_next(s, fx);
  check_needs_more(s, fx);
}

// The CursorMoved delta still goes out; what is left out is the load and the dwell timer handling.
void select_entry_silently(QueueState& s, std::uint64_t i, Effects& fx) {
  select_entry(s, i, fx);
  preload_if_next(s, fx);
  check_needs_more(s, fx);
}

void advance_queue(QueueState& s, bool user_skip, Effects& fx) {
  AdvancePolicy flags;  // the fallbacks: auto-advance, repeat-one applies, not while queued
  if (s.policy) flags = *s.policy;
  else if (const QueueEntry* c = current_entry(s)) flags = policy_for(c->item.kind);

  // Repeat-one holds for a natural end only; a user's skip moves on.
  if (!user_skip && s.repeat == Repeat::One && flags.repeat_one_applies) {
    load_current(s, fx);
    return;
  }
  std::uint64_t queued = 0;
  if (!s.user_queue.empty()) {
    std::string id = std::move(s.user_queue.front());
    // Popped before loading, because the load peeks at the front for its preload and would find
    // this same entry.
    s.user_queue.pop_front();
    if (auto i = find_entry_index(s, id)) {
      select_and_load(s, *i, fx);
      return;
    }
    // The id named no listed entry and is dropped; the ids still waiting can let a policy with
    // advance_while_queued move on.
    queued = s.user_queue.size();
  }
  bool advance = flags.auto_advance;
  if (!advance) advance = flags.advance_while_queued ? (user_skip || queued > 0) : user_skip;
  const EndedReason reason = user_skip ? EndedReason::UserSkip : EndedReason::Natural;
  if (advance) {
    if (auto next = next_index(s)) {
      select_and_load(s, *next, fx);
      return;
    }
    if (s.repeat == Repeat::All && !s.entries.empty()) {
      std::uint64_t first = 0;
      if (const auto* shuffled = std::get_if<order::Shuffled>(&s.order); shuffled && !shuffled->perm.empty())
        first = shuffled->perm.front();
      select_and_load(s, first, fx);
      return;
    }
  } else {
    // A user's skip always sets advance, so this branch is reached by natural ends alone.
    if (const QueueEntry* c = current_entry(s)) fx.emplace_back(effect::QueueEnded{*c, EndedReason::Natural});
    return;
  }
  // Nothing follows and repeat-all is off or the list is empty. The cursor stays on the last
  // entry.
  if (const QueueEntry* c = current_entry(s)) fx.emplace_back(effect::QueueEnded{*c, reason});
}

// Also resets repeat and shuffle. The snapshot goes out without a cursor; a caller that starts an
// entry reports it afterwards as a CursorMoved delta.
void replace_queue(QueueState& s, QueueContext context, std::vector<QueueEntry> entries, Effects& fx) {
  s.context = std::move(context);
  s.entries = share_entries(std::move(entries));
  s.user_queue.clear();
  s.cursor.reset();
  s.order = order::Linear{};
  s.needs_more_pending = false;
  s.repeat = Repeat::Off;
  ++s.revision;
  emit_snapshot(s, fx);
}

Effects apply_queue_mutation(QueueState& state, QueueEvent event) {
  Effects effects;
  std::visit([&](auto&& e) { on(state, std::move(e), effects); }, std::move(event));
  return effects;
}

}  // namespace vorn::playback_queue
