#pragma once
// The event bus: where plugins, the download registry, the download queue and
// its worker publish events (through plugin_api::EventEmitter).
//
// An emission parses the JSON text (invalid text becomes null, with one
// warning), runs the host handlers subscribed to exactly that name in
// subscription order on the publisher's thread, then sends the event to
// every web view through the shell.
//
// Handlers are owned by a plugin id, by one load of a plugin (an owner from
// open_owner, held by events::PluginSubscriptions, which also carries the id),
// or by nobody. Clearing by id removes the handlers of every load of that id;
// closing an owner removes those of that load only, so the host can drop a
// refused second copy of an id without touching the loaded one.
//
// Threads: any thread may emit, subscribe or clear. One mutex guards the
// handler table and is held for a whole handler loop, so the loops of
// concurrent emissions never overlap and a clear waits for a running loop:
// once clear_plugin_handlers or close_owner returns, no handler it removed
// is running or will be called again (the host closes the library after).
// The mutex is not held while the payload is parsed nor while the event is
// sent to the web views, and the send never waits for the GTK thread.
//
// Handlers that call back into the bus on their own thread (the mutex is
// then held by that very thread) do not wait on it:
// - emit: queued, and run after the current handler loop, still on this
//   thread, before the lock is released; its web-view send follows the
//   current one. At most kMaxNestedEmissions per outermost emission; further
//   ones are dropped with an error (a handler that re-emits its own event
//   would otherwise never finish).
// - subscribe: added at once; called from the next emission of that name.
// - clear: removed at once; removed handlers are skipped for the rest of
//   the running loop.
// A handler that throws is logged like one that returned an error; the
// other handlers and the send go on and the bus stays usable.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn/base/result.hpp"
#include "vorn/plugin_api/plugin_api.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::events {

/// A host-side handler: gets the parsed payload (null for invalid text);
/// an error is logged and changes nothing else. May be called on any thread.
using EventHandler = plugin_api::EventHandler;
using Payload = plugin_api::JsonValue;

class EventBus final : public plugin_api::EventEmitter {
 public:
  /// How the bus reaches the web views: the shell's emit to every web view.
  /// The payload keeps the key order the plugin wrote.
  using WebViewSender =
      std::function<Result<void, std::string>(std::string_view event, const nlohmann::ordered_json& payload)>;

  static constexpr std::string_view kTypeName = "vorn::events::EventBus";
  static constexpr std::size_t kMaxNestedEmissions = 1024;

  /// A bus over the shell's application handle, which must outlive it.
  explicit EventBus(shell::AppHandle& app);
  explicit EventBus(WebViewSender sender);
  ~EventBus() override;
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  /// Appends a handler owned by `plugin_id` to the list of `event`.
  void subscribe_for_plugin(std::string_view plugin_id, std::string_view event, EventHandler handler);
  /// A new owner for the handlers of one load of `plugin_id`; never reused.
  [[nodiscard]] std::uint64_t open_owner(std::string_view plugin_id);
  /// Appends a handler owned by `owner` (and by its plugin id) to the list of
  /// `event`. Refused, with a warning and false, once the owner is closed.
  bool subscribe_owned(std::uint64_t owner, std::string_view event, EventHandler handler);
  /// Removes every handler of `owner` and every name left without handlers,
  /// and closes the owner. Waits like clear_plugin_handlers. Idempotent.
  void close_owner(std::uint64_t owner);
  /// Appends a handler with no owner; it stays until the process ends.
  void subscribe_unowned(std::string_view event, EventHandler handler);
  /// Removes every handler owned by exactly `plugin_id` (byte for byte), and
  /// every name left without handlers. Waits for a running handler loop of
  /// another thread; the removed handlers are destroyed before it returns.
  void clear_plugin_handlers(std::string_view plugin_id);

  // --- plugin_api::EventEmitter ---
  void emit(std::string_view event, std::string_view payload_json) override;
  [[nodiscard]] plugin_api::TypedRef as_any() noexcept override;

  /// Handlers subscribed to exactly `event` (0 when the name is absent).
  [[nodiscard]] std::size_t handler_count(std::string_view event) const;
  /// Names that have handlers.
  [[nodiscard]] std::size_t event_name_count() const;

 private:
  struct Entry {
    std::optional<std::string> owner;  // the plugin id
    std::uint64_t load = 0;            // the owner of one load; 0: none
    EventHandler handler;
    bool removed = false;  // set under the lock by a clear
  };
  using EntryPtr = std::shared_ptr<Entry>;
  struct Emission {
    std::string event;
    Payload payload;
  };
  class Hold;

  void subscribe(std::optional<std::string> owner, std::uint64_t load, std::string_view event, EventHandler handler);
  /// Takes every entry `match` selects out of the table (lock held).
  template <class Match>
  std::vector<EntryPtr> take_entries(Match match);
  /// Destroys removed entries (lock not held) and logs their count.
  static void finish_removal(std::vector<EntryPtr> removed, std::string_view plugin_id);
  void run_handlers(const Emission& emission);
  void send(const Emission& emission);

  WebViewSender sender_;
  mutable std::mutex mutex_;
  /// The thread holding mutex_ (default id when none): lets a handler's
  /// call back into the bus see that its own thread holds the lock.
  mutable std::atomic<std::thread::id> holder_{};
  std::unordered_map<std::string, std::vector<EntryPtr>> table_;
  /// Owners not closed yet, with their plugin ids.
  std::unordered_map<std::uint64_t, std::string> open_owners_;
  std::uint64_t next_owner_ = 1;
  /// Emissions raised by handlers of the running loop (holder thread only).
  std::deque<Emission> nested_;
};

}  // namespace vorn::events
