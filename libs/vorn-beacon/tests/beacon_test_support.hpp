#pragma once
// Helpers shared by the discovery tests: a log recorder, a wait with a
// bound, and builders for resolved services.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorn/beacon/discovery.hpp"
#include "vorn/log/config.hpp"

namespace vorn::beacon::testing {

// Records every log line at Debug and above while alive.
class LogRecorder {
 public:
  LogRecorder() {
    log::Config config;
    config.global_level = log::Level::Debug;
    config.to_stdout = false;
    config.webview = [this](const log::Record& r) {
      std::lock_guard lock(m_);
      records_.push_back(r);
    };
    log::configure(config);
  }
  ~LogRecorder() { log::configure(log::Config{}); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  [[nodiscard]] std::vector<log::Record> records() const {
    std::lock_guard lock(m_);
    return records_;
  }
  // How many lines of `target` at `level` read exactly `message`.
  [[nodiscard]] int count(log::Level level, const std::string& target, const std::string& message) const {
    std::lock_guard lock(m_);
    int n = 0;
    for (const auto& r : records_)
      if (r.level == level && r.target == target && r.message == message) ++n;
    return n;
  }
  [[nodiscard]] std::vector<std::string> messages(const std::string& target) const {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const auto& r : records_)
      if (r.target == target) out.push_back(r.message);
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<log::Record> records_;
};

inline constexpr const char* kBeaconTarget = "vorn_beacon::discovery::client";

// Polls cond until it holds or the bound passes; true if it held.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(10'000)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

inline discovery::ResolvedService resolved(std::string fullname, std::vector<std::string> addresses,
                                           std::vector<discovery::TxtProperty> txt = {}, std::uint16_t port = 8443) {
  return discovery::ResolvedService{std::move(fullname), port, std::move(addresses), std::move(txt)};
}

inline discovery::TxtProperty txt(std::string key, std::string value) {
  return discovery::TxtProperty{std::move(key), std::move(value)};
}
inline discovery::TxtProperty txt_key_only(std::string key) { return discovery::TxtProperty{std::move(key), std::nullopt}; }

}  // namespace vorn::beacon::testing
