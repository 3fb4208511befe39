#pragma once
// QueueWriter: writes the queue file behind the host, on a thread of its
// own, so that no request waits for a disk.
//
// The host hands over each snapshot it means to store (it shares the
// state's entries, so handing one over is cheap); the thread writes the
// latest one handed over, skipping older ones not yet written. A failed
// write is tried again after `retry`, unless a newer snapshot comes first.
// flush() reports once everything handed over before it has been written
// (or its write has failed). Destroying the writer writes what is pending,
// then joins the thread: nothing handed over is lost at a clean exit. How
// each write replaces the file is the write function's (QueueFile's
// temporary file and rename).
//
// Threads: submit() and flush() from the owner (the host task); the write
// function and flush callbacks run on the writer's thread. One mutex (a
// leaf: nothing is called while it is held) guards the hand-over.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vorn/base/result.hpp>
#include <vorn/playback_queue/records.hpp>

namespace vorn::queue_host {

class QueueWriter {
 public:
  using Write = std::function<Result<void, std::string>(const playback_queue::QueueSnapshot&)>;
  /// Called with true when the flushed snapshots are on disk.
  using Flushed = std::move_only_function<void(bool written)>;

  explicit QueueWriter(Write write, std::chrono::milliseconds retry = std::chrono::milliseconds(1000));
  ~QueueWriter();
  QueueWriter(const QueueWriter&) = delete;
  QueueWriter& operator=(const QueueWriter&) = delete;

  /// Replaces the snapshot waiting to be written.
  void submit(playback_queue::QueueSnapshot snapshot);
  /// `done` runs on the writer's thread once what was handed over is
  /// written, at once when nothing waits.
  void flush(Flushed done);

 private:
  using Clock = std::chrono::steady_clock;
  void run();

  const Write write_;
  const std::chrono::milliseconds retry_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<playback_queue::QueueSnapshot> pending_;
  std::vector<Flushed> flushes_;
  std::optional<Clock::time_point> retry_at_;  // set while `pending_` is a failed write
  bool stopping_ = false;
  std::thread thread_;  // last: started once the members above exist
};

}  // namespace vorn::queue_host
