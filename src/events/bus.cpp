/*
 * Runs host handlers for an event under one lock, then passes the event to the web views with the
 * lock released. Subscriptions become shared entries in a table keyed by event name; emit looks up
 * that name, calls a copy of its list and afterwards sends what it collected. Removal takes
 * entries out under the lock, marks them so a running loop skips them, and lets go of them outside
 * it. Hold makes this work when a handler calls back in: it recognises its own thread, skips the
 * locking, and emit then queues the event instead of starting a second loop.
 */
#include "events/bus.hpp"

#include <exception>
#include <utility>

#include "vorn/base/panic.hpp"
#include "vorn/json/parse.hpp"
#include "vorn/log/log.hpp"
#include "vorn/shell/core/app_handle.hpp"

namespace vorn::events {
namespace {

const vorn::log::Logger kLog("Vorn::events::bus");

// Matches anywhere in the name, so a prefixed form such as "plugin:library_updated" counts too;
// the answer only decides whether debug lines are written.
bool is_library_updated(std::string_view event) {
  return event.find("library_updated") != std::string_view::npos;
}

}  // namespace

/// Takes the table lock unless the calling thread holds it already (a
/// handler calling back into the bus).
class EventBus::Hold {
 public:
  // Relaxed order is enough here: a thread finds its own id in holder_ only if it stored it
  // itself, and a stale or foreign value compares unequal and leads to the ordinary lock.
  explicit Hold(const EventBus& bus)
      : bus_(bus), owns_(bus.holder_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    if (owns_) {
      bus_.mutex_.lock();
      bus_.holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
  }
  ~Hold() { release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  /// True when this thread already held the lock before this Hold.
  [[nodiscard]] bool nested() const { return !owns_; }
  void release() {
    if (!owns_) return;
    owns_ = false;
    // Cleared before the unlock; afterwards another thread could already have stored its id, which
    // this store would wipe out.
    bus_.holder_.store(std::thread::id{}, std::memory_order_relaxed);
    bus_.mutex_.unlock();
  }

 private:
  const EventBus& bus_;
  bool owns_;
};

EventBus::EventBus(shell::AppHandle& app)
    : EventBus([&app](std::string_view event, const nlohmann::ordered_json& payload) {
        return app.emit(event, payload);
      }) {}

EventBus::EventBus(WebViewSender sender) : sender_(std::move(sender)) {}

EventBus::~EventBus() = default;

void EventBus::subscribe_for_plugin(std::string_view plugin_id, std::string_view event,
                                    EventHandler handler) {
  subscribe(std::string(plugin_id), 0, event, std::move(handler));
}

void EventBus::subscribe_unowned(std::string_view event, EventHandler handler) {
  subscribe(std::nullopt, 0, event, std::move(handler));
}

std::uint64_t EventBus::open_owner(std::string_view plugin_id) {
  Hold hold(*this);
  const std::uint64_t owner = next_owner_++;
  open_owners_.emplace(owner, std::string(plugin_id));
  return owner;
}

bool EventBus::subscribe_owned(std::uint64_t owner, std::string_view event, EventHandler handler) {
  // Built before the lock, with the plugin id filled in only once the owner is found open. On
  // refusal the entry still lives here, so the handler is destroyed after this call's Hold is
  // gone.
  auto entry = std::make_shared<Entry>(Entry{std::nullopt, owner, std::move(handler), false});
  {
    Hold hold(*this);
    auto it = open_owners_.find(owner);
    if (it != open_owners_.end()) {
      entry->owner = it->second;
      table_[std::string(event)].push_back(std::move(entry));
      return true;
    }
  }
  // Its instance is going away: the handler is dropped here, not kept.
  kLog.warn("EventBus refused a subscription of a plugin that is being unloaded event={}", event);
  return false;
}

void EventBus::subscribe(std::optional<std::string> owner, std::uint64_t load, std::string_view event,
                         EventHandler handler) {
  auto entry = std::make_shared<Entry>(Entry{std::move(owner), load, std::move(handler), false});
  Hold hold(*this);
  table_[std::string(event)].push_back(std::move(entry));
}

template <class Match>
std::vector<EventBus::EntryPtr> EventBus::take_entries(Match match) {
  std::vector<EntryPtr> removed;
  for (auto it = table_.begin(); it != table_.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](const EntryPtr& e) {
      if (!match(*e)) return false;
      e->removed = true;
      removed.push_back(e);
      return true;
    });
    it = list.empty() ? table_.erase(it) : std::next(it);
  }
  return removed;
}

void EventBus::finish_removal(std::vector<EntryPtr> removed, std::string_view plugin_id) {
  const std::size_t count = removed.size();
  // Destroyed outside the lock, so a handler's destructor may use the bus;
  // still before returning, so nothing of the plugin's code stays reachable.
  removed.clear();
  if (count > 0)
    kLog.info("🗑️ Cleared EventBus handlers for unloaded plugin plugin_id={} removed={}", plugin_id,
              count);
}

void EventBus::clear_plugin_handlers(std::string_view plugin_id) {
  std::vector<EntryPtr> removed;
  {
    Hold hold(*this);
    // Handlers without a plugin id are passed over. Owners opened for this id stay open, so
    // subscribe_owned still accepts new handlers for them afterwards.
    removed = take_entries([&](const Entry& e) { return e.owner && *e.owner == plugin_id; });
  }
  finish_removal(std::move(removed), plugin_id);
}

void EventBus::close_owner(std::uint64_t owner) {
  std::vector<EntryPtr> removed;
  std::string plugin_id;
  {
    Hold hold(*this);
    auto it = open_owners_.find(owner);
    if (it == open_owners_.end()) return;
    plugin_id = std::move(it->second);
    // Closing and removal share one hold of the lock, so no subscription for this owner can slip
    // in between them.
    open_owners_.erase(it);
    removed = take_entries([&](const Entry& e) { return e.load == owner; });
  }
  finish_removal(std::move(removed), plugin_id);
}

void EventBus::emit(std::string_view event, std::string_view payload_json) {
  Emission emission{std::string(event), nullptr};
  if (auto parsed = vorn::json::parse_ordered(payload_json)) {
    emission.payload = std::move(*parsed);
  } else {
    kLog.warn("EventBus received invalid JSON from plugin; emitting Null event={} error={}", event,
              parsed.error().text());
  }
  if (is_library_updated(event))
    kLog.debug("📡 EventBus emitting library_updated event={} payload={}", event,
               emission.payload.dump());

  std::vector<Emission> to_send;
  {
    Hold hold(*this);
    if (hold.nested()) {
      // A handler of this thread's running loop emitted: its loop comes next.
      nested_.push_back(std::move(emission));
      return;
    }
    run_handlers(emission);
    to_send.push_back(std::move(emission));
    std::size_t nested_runs = 0;
    while (!nested_.empty()) {
      Emission next = std::move(nested_.front());
      nested_.pop_front();
      // For a handler that re-emits its own event, nested runs 1 to 1024 go through; the 1025th is
      // popped, logged as 1 dropped (0 left in the queue plus itself), and the loop ends.
      if (++nested_runs > kMaxNestedEmissions) {
        kLog.error("❌ EventBus dropped {} nested emissions (first: {}): handlers raised more than {}",
                   nested_.size() + 1, next.event, kMaxNestedEmissions);
        nested_.clear();
        break;
      }
      run_handlers(next);
      to_send.push_back(std::move(next));
    }
  }
  // The outer event goes out first, then the nested ones in the order they ran, even when no
  // handler was subscribed.
  for (const auto& e : to_send) send(e);
}

void EventBus::run_handlers(const Emission& emission) {
  auto it = table_.find(emission.event);
  if (it == table_.end()) return;
  // A copy: handlers may subscribe or clear while the loop runs.
  const std::vector<EntryPtr> entries = it->second;
  for (const auto& entry : entries) {
    // Checked right before each call, because an earlier handler in this loop may have cleared it.
    // The copied pointer keeps a handler that clears itself alive until its call is over.
    if (entry->removed) continue;
    try {
      auto result = entry->handler(emission.payload);
      if (!result)
        kLog.error("❌ Event handler failed for {}: {}", emission.event, result.error());
    } catch (...) {
      kLog.error("❌ Event handler failed for {}: handler panicked: {}", emission.event,
                 panic_payload_text(std::current_exception()));
    }
  }
}

void EventBus::send(const Emission& emission) {
  // Stands when sender_ is empty. A failed send is not returned to the publisher; its text appears
  // only in the debug line for names containing "library_updated".
  Result<void, std::string> result = fail(std::string("no web-view sender"));
  try {
    if (sender_) result = sender_(emission.event, emission.payload);
  } catch (...) {
    result = fail("web-view send panicked: " + panic_payload_text(std::current_exception()));
  }
  if (is_library_updated(emission.event))
    kLog.debug("📡 EventBus emit result event={} result={}", emission.event,
               result ? std::string("Ok") : "Err(" + result.error() + ")");
}

plugin_api::TypedRef EventBus::as_any() noexcept { return {kTypeName, this}; }

std::size_t EventBus::handler_count(std::string_view event) const {
  Hold hold(*this);
  auto it = table_.find(std::string(event));
  return it == table_.end() ? 0 : it->second.size();
}

std::size_t EventBus::event_name_count() const {
  Hold hold(*this);
  return table_.size();
}

}  // namespace vorn::events
