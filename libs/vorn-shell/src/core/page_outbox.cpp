#include "vorn/shell/core/page_outbox.hpp"
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace vorn::shell {

void CoalesceRules::add(std::string event, KeyOf key_of) {
  std::lock_guard lock(mutex_);
  rules_.insert_or_assign(std::move(event), std::move(key_of));
}

std::optional<std::string> CoalesceRules::key_of(std::string_view event, const nlohmann::ordered_json& payload) const {
  KeyOf rule;
  {
    std::lock_guard lock(mutex_);
    auto it = rules_.find(event);
    if (it == rules_.end()) return std::nullopt;
    rule = it->second;
  }
  return rule(payload);
}

PageOutbox::PageOutbox(OutboxLimits limits)
    : limits_(limits), budget_(limits.batch_bytes) {}

void PageOutbox::take_out(std::list<Entry>::iterator it, std::list<Entry>& out) {
  bytes_ -= it->call.size();
  if (!it->slot.empty()) by_slot_.erase(it->slot);
  out.splice(out.end(), queue_, it);
}

bool PageOutbox::push(std::string_view event, const std::optional<std::string>& key, std::string call) {
  return push_entry(event, key, Entry{std::move(call), {}, {}});
}

bool PageOutbox::push_deferred(std::string_view event, const std::string& key,
                               std::function<std::string()> make_call) {
  return push_entry(event, key, Entry{{}, std::move(make_call), {}});
}

bool PageOutbox::push_entry(std::string_view event, const std::optional<std::string>& key, Entry entry) {
  std::list<Entry> replaced;  // freed after the lock: a deferred state may hold much
  std::lock_guard lock(mutex_);
  if (key) {
    // The name and the key, apart by a byte no event name holds.
    entry.slot.reserve(event.size() + 1 + key->size());
    entry.slot.append(event).push_back('\n');
    entry.slot.append(*key);
  }
  bool replaces = false;
  if (!entry.slot.empty()) {
    if (auto found = by_slot_.find(entry.slot); found != by_slot_.end()) {
      take_out(found->second, replaced);
      replaces = true;
    }
  }
  if (!replaces && (queue_.size() >= limits_.max_items || bytes_ + entry.call.size() > limits_.max_bytes)) {
    ++unreported_;
    ++dropped_;
    return false;  // something waits already, so a take is arranged
  }
  bytes_ += entry.call.size();
  std::string slot = entry.slot;
  queue_.push_back(std::move(entry));
  if (!slot.empty()) by_slot_.emplace(std::move(slot), std::prev(queue_.end()));
  if (paused_) return false;  // the page's readiness leads to the next take
  return !std::exchange(arranged_, true);
}

std::optional<PageOutbox::Batch> PageOutbox::take() {
  std::list<Entry> taken;  // freed after the lock
  std::unique_lock lock(mutex_);
  paused_ = false;
  if (in_flight_) return std::nullopt;
  if (queue_.empty() && unreported_ == 0) {
    arranged_ = false;
    return std::nullopt;
  }
  Batch batch;
  batch.dropped = std::exchange(unreported_, 0);
  arranged_ = true;
  in_flight_ = true;  // no other take until done(), also while the lock is let go below
  last_full_ = false;
  while (!queue_.empty()) {
    auto it = queue_.begin();
    if (it->make_call) {
      // Handed over unwritten, to be written by the taker (write()): a newer
      // state of the same slot waits meanwhile for the next batch.
      if (batch.events > 0) break;
      take_out(it, taken);
      batch.unwritten = std::move(taken.back().make_call);
      ++batch.events;
      continue;
    }
    if (batch.events > 0 && batch.script.size() + it->call.size() > budget_) {
      last_full_ = true;
      break;
    }
    batch.script.append(it->call).append(";\n");
    ++batch.events;
    take_out(it, taken);
  }
  lock.unlock();
  return batch;
}

void PageOutbox::write(Batch& batch) {
  if (!batch.unwritten) return;
  std::string script = std::exchange(batch.unwritten, nullptr)();
  script.append(";\n").append(batch.script);
  batch.script = std::move(script);
}

void PageOutbox::done() {
  std::lock_guard lock(mutex_);
  in_flight_ = false;
}

void PageOutbox::done(std::chrono::microseconds page_time) {
  std::lock_guard lock(mutex_);
  if (!in_flight_) return;  // not the batch this time belongs to
  in_flight_ = false;
  const std::size_t least = std::min(limits_.min_batch_bytes, limits_.batch_bytes);
  if (page_time > limits_.batch_time) budget_ = std::max(least, budget_ / 2);
  else if (last_full_ && page_time < limits_.batch_time / 2) budget_ = std::min(limits_.batch_bytes, budget_ * 2);
}

std::size_t PageOutbox::batch_budget() const {
  std::lock_guard lock(mutex_);
  return budget_;
}

void PageOutbox::pause() {
  std::lock_guard lock(mutex_);
  arranged_ = false;
  paused_ = true;
}

void PageOutbox::clear() {
  std::list<Entry> gone;  // freed after the lock
  std::lock_guard lock(mutex_);
  gone.splice(gone.end(), queue_);
  by_slot_.clear();
  bytes_ = 0;
  unreported_ = 0;
}

std::size_t PageOutbox::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::uint64_t PageOutbox::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace vorn::shell
