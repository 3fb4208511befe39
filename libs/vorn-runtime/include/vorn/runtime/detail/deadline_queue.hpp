#pragma once
// One watcher thread for many waits that each end at a deadline, in place of
// a timer per wait: registering and leaving are a short lock and a few
// pointer writes, with no system call while the queue's head stays put.
//
// A Deadline is registered with a time point and left (always, before it is
// destroyed) through DeadlineScope. When its time passes while it is still
// registered, the watcher calls expire() once, under the queue's lock, so
// that leaving waits for a running expire() to end; expire() must be short
// and must not register or leave deadlines itself.
//
// Waits with the same limit arrive in deadline order, so an insertion walks
// back from the tail by one step in the common case.
//
// Thread-safety: every function may be called from any thread.

#include <chrono>

namespace vorn::rt::detail {

class Deadline {
 public:
  Deadline() = default;
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  /// The time passed while registered; called by the watcher thread.
  virtual void expire() noexcept = 0;

 protected:
  ~Deadline() = default;

 private:
  friend class DeadlineQueue;
  std::chrono::steady_clock::time_point at_{};
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
  bool linked_ = false;
};

class DeadlineQueue {
 public:
  /// The process's queue; its watcher thread starts on first use and lives
  /// for the rest of the process.
  static DeadlineQueue& shared();

  void add(Deadline& d, std::chrono::steady_clock::time_point at);
  void remove(Deadline& d) noexcept;

  struct Impl;

 private:
  explicit DeadlineQueue(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

/// Registers `d` for its lifetime.
class DeadlineScope {
 public:
  DeadlineScope(Deadline& d, std::chrono::steady_clock::time_point at) : d_(d) { DeadlineQueue::shared().add(d, at); }
  ~DeadlineScope() { DeadlineQueue::shared().remove(d_); }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  Deadline& d_;
};

}  // namespace vorn::rt::detail
