#include <vorn/queue_host/queue_writer.hpp>

#include <pthread.h>

namespace vorn::queue_host {

namespace pq = vorn::playback_queue;

QueueWriter::QueueWriter(Write write, std::chrono::milliseconds retry)
    : write_(std::move(write)), retry_(retry), thread_([this] { run(); }) {}

QueueWriter::~QueueWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void QueueWriter::submit(pq::QueueSnapshot snapshot) {
  std::optional<pq::QueueSnapshot> older;  // freed after the lock
  {
    std::lock_guard lock(mutex_);
    older = std::exchange(pending_, std::move(snapshot));
    retry_at_.reset();  // a newer state is written at once
  }
  wake_.notify_one();
}

void QueueWriter::flush(Flushed done) {
  {
    std::lock_guard lock(mutex_);
    flushes_.push_back(std::move(done));
  }
  wake_.notify_one();
}

void QueueWriter::run() {
  pthread_setname_np(pthread_self(), "vorn-queue-file");
  std::unique_lock lock(mutex_);
  for (;;) {
    // A failed snapshot waits for its retry, unless a flush or the end asks for it now.
    const bool due = pending_ && (!retry_at_ || stopping_ || !flushes_.empty() || Clock::now() >= *retry_at_);
    if (!due) {
      if (!flushes_.empty()) {
        // Nothing waits: everything handed over is written.
        auto done = std::move(flushes_);
        flushes_.clear();
        lock.unlock();
        for (auto& d : done) d(true);
        lock.lock();
        continue;
      }
      if (stopping_) return;
      // A copy of the retry time: a submit may clear it while the wait has
      // let the lock go.
      if (retry_at_) {
        const Clock::time_point until = *retry_at_;
        wake_.wait_until(lock, until);
      } else {
        wake_.wait(lock);
      }
      continue;
    }
    pq::QueueSnapshot snapshot = std::move(*pending_);
    pending_.reset();
    retry_at_.reset();
    // The flushes asked for so far wait for this write: it holds the latest
    // state handed over before them.
    auto done = std::move(flushes_);
    flushes_.clear();
    lock.unlock();
    const bool written = bool(write_(snapshot));
    for (auto& d : done) d(written);
    done.clear();
    if (written) snapshot = {};  // freed unlocked
    lock.lock();
    if (!written && !pending_ && !stopping_) {
      pending_ = std::move(snapshot);
      retry_at_ = Clock::now() + retry_;
    }
  }
}

}  // namespace vorn::queue_host
