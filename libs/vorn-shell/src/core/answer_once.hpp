#pragma once
// The exactly-once answer behind Responder and SchemeResponder (internal):
// copies share one state; the first answer wins; when the last copy goes
// away unanswered, `fallback` answers instead so that nobody waits forever.

#include <atomic>
#include <functional>
#include <memory>

namespace vorn::shell::detail {

template <class T>
class AnswerOnce {
 public:
  using Sink = std::function<void(T)>;
  AnswerOnce(Sink sink, std::function<T()> fallback) : sink_(std::move(sink)), fallback_(std::move(fallback)) {}
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;
  ~AnswerOnce() {
    if (!done_.exchange(true) && sink_) {
      try {
        sink_(fallback_());
      } catch (...) {
      }
    }
  }
  bool answer(T value) {
    if (done_.exchange(true)) return false;
    if (sink_) sink_(std::move(value));
    return true;
  }
  [[nodiscard]] bool answered() const { return done_.load(); }

 private:
  Sink sink_;
  std::function<T()> fallback_;
  std::atomic<bool> done_{false};
};

}  // namespace vorn::shell::detail
