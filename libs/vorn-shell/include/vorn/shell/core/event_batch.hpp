#pragma once
// EventBatch: a stream of events of one name, from any thread, sent to the
// pages in batches.
//
// push() never waits and never posts more than one main-thread callback at a
// time: the callback, run on the main thread, emits every event queued until
// then, in order. At most `capacity` events, of `max_bytes` in all (as their
// pusher counts them), wait; beyond that a new one is dropped and counted,
// and the next batch ends with one more event whose payload
// `dropped_payload(count)` makes, saying how many were lost since the last
// report.
//
// Threads: push() and dropped() from any thread. The AppHandle must outlive
// the batch and the callback it posted last.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vorn::shell {

class AppHandle;

class EventBatch {
 public:
  using DroppedPayload = std::function<nlohmann::ordered_json(std::uint64_t count)>;
  EventBatch(AppHandle& app, std::string event, std::size_t capacity, std::size_t max_bytes,
             DroppedPayload dropped_payload);
  EventBatch(const EventBatch&) = delete;
  EventBatch& operator=(const EventBatch&) = delete;
  ~EventBatch();

  /// `bytes`: what the event weighs against `max_bytes` (its text's length).
  void push(nlohmann::ordered_json payload, std::size_t bytes);
  /// Events dropped so far, reported or not.
  [[nodiscard]] std::uint64_t dropped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn::shell
