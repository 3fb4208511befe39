/*
 * Keeps event handlers in one locked list and calls those registered for an event's name. Dispatch
 * copies the matching handlers out under the lock and runs them after releasing it, so a handler
 * may itself listen, unlisten or dispatch without deadlock.
 */
#include "vorn/shell/core/listeners.hpp"

#include <algorithm>

#include "vorn/base/panic.hpp"

namespace vorn::shell {

Listeners::Id Listeners::listen(std::string_view event, Handler handler) {
  std::lock_guard lock(mutex_);
  const Id id = next_++;
  entries_.push_back(Entry{id, std::string(event), std::make_shared<const Handler>(std::move(handler))});
  return id;
}

void Listeners::unlisten(Id id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

bool Listeners::has_listener(std::string_view event) {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [event](const Entry& e) { return e.event == event; });
}

std::size_t Listeners::dispatch(std::string_view event, const std::string& payload_json) {
  std::vector<std::shared_ptr<const Handler>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (e.event == event) matching.push_back(e.handler);
    }
  }
  // A handler removed after the copy still runs this round.
  for (const auto& handler : matching) {
    // A throwing handler does not stop the others, and still counts in the result.
    try {
      (*handler)(payload_json);
    } catch (...) {
      vorn::report_panic(std::current_exception());
    }
  }
  return matching.size();
}

}  // namespace vorn::shell
