#pragma once
// Small helpers shared by the runtime tests.

#include "vorn/base/panic.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::rt::testing {

// Records what the panic hook sees while alive.
class PanicRecorder {
 public:
  PanicRecorder() {
    previous_ = vorn::set_panic_hook([this](const vorn::PanicInfo& info) {
      std::lock_guard lock(m_);
      payloads_.push_back(info.has_payload ? info.payload : std::string("<none>"));
    });
  }
  ~PanicRecorder() { vorn::set_panic_hook(std::move(previous_)); }
  std::vector<std::string> payloads() const {
    std::lock_guard lock(m_);
    return payloads_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> payloads_;
  vorn::PanicHook previous_;
};

// Polls cond until it holds or a generous bound passes; true if it held.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(10'000)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace vorn::rt::testing
