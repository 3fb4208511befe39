#pragma once
// Application-level event listeners: native code listening to the events
// the application emits (AppHandle::emit reaches them as well as every web
// view) and to the shell services' internal events ("deep-link://new-url"),
// which reach listeners only.
//
//   auto id = app.listeners().listen("deep-link://new-url", [](const std::string& json) { ... });
//   app.listeners().unlisten(id);
//
// Threads: any thread may listen, unlisten or dispatch. Handlers run on the
// dispatching thread, in registration order, outside the registry's lock, so
// a handler may listen, unlisten or emit itself. A handler removed while a
// dispatch of its event runs on another thread may still be called by that
// dispatch; never after unlisten returns on the dispatching thread. A handler
// that throws is reported as a panic; the others still run.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::shell {

class Listeners {
 public:
  using Id = std::uint64_t;
  /// Gets the event's payload as JSON text.
  using Handler = std::function<void(const std::string& payload_json)>;

  /// Registers `handler` for events named exactly `event`; the id is never 0.
  Id listen(std::string_view event, Handler handler);
  /// Removes a listener; an unknown id does nothing.
  void unlisten(Id id);
  /// Whether `event` has a listener now (lets an emitter skip writing the
  /// payload's text).
  [[nodiscard]] bool has_listener(std::string_view event);
  /// Calls every listener of `event` with `payload_json`; returns how many.
  std::size_t dispatch(std::string_view event, const std::string& payload_json);

 private:
  struct Entry {
    Id id;
    std::string event;
    std::shared_ptr<const Handler> handler;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  Id next_ = 1;
};

}  // namespace vorn::shell
