#include "vorn/shell/core/event_batch.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "vorn/shell/core/app_handle.hpp"

namespace vorn::shell {

// Lock order: `mutex` is a leaf; nothing is called while it is held.
struct EventBatch::State {
  AppHandle* app;
  std::string event;
  std::size_t capacity;
  std::size_t max_bytes;
  DroppedPayload dropped_payload;

  std::mutex mutex;
  std::vector<nlohmann::ordered_json> queued;
  std::size_t queued_bytes = 0;
  bool posted = false;           // a flush is pending on the main thread
  std::uint64_t unreported = 0;  // dropped since the last batch
  std::uint64_t dropped = 0;

  // Main thread: emits what is queued now; what arrives meanwhile waits for
  // the next callback.
  void flush() {
    std::vector<nlohmann::ordered_json> batch;
    std::uint64_t lost = 0;
    {
      std::lock_guard lock(mutex);
      batch.swap(queued);
      queued_bytes = 0;
      lost = std::exchange(unreported, 0);
      posted = false;
    }
    for (const auto& payload : batch) (void)app->emit(event, payload);
    if (lost > 0 && dropped_payload) (void)app->emit(event, dropped_payload(lost));
  }
};

EventBatch::EventBatch(AppHandle& app, std::string event, std::size_t capacity, std::size_t max_bytes,
                       DroppedPayload dropped_payload)
    : state_(std::make_shared<State>(&app, std::move(event), capacity, max_bytes, std::move(dropped_payload))) {}

EventBatch::~EventBatch() = default;

void EventBatch::push(nlohmann::ordered_json payload, std::size_t bytes) {
  bool post = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->queued.size() >= state_->capacity || state_->queued_bytes + bytes > state_->max_bytes) {
      ++state_->unreported;
      ++state_->dropped;
    } else {
      state_->queued.push_back(std::move(payload));
      state_->queued_bytes += bytes;
    }
    post = !std::exchange(state_->posted, true);
  }
  if (post) state_->app->post_main([state = state_] { state->flush(); });
}

std::uint64_t EventBatch::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

}  // namespace vorn::shell
