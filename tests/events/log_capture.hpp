/*
 * Routes log records into memory by installing a callback in the global logging configuration,
 * which find then searches. The configuration is process-wide, so two captures alive at once would
 * replace each other; the destructor puts a default configuration back. A mutex guards the list
 * because records may come from other threads.
 */
#pragma once
// Collects the records the logging facade writes, for assertions on log lines.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/log/config.hpp"
#include "vorn/log/log.hpp"

namespace vorn::testing {

class LogCapture {
 public:
  LogCapture() {
    vorn::log::Config config;
    config.global_level = vorn::log::Level::Debug;
    config.to_stdout = false;
    config.webview = [this](const vorn::log::Record& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    };
    vorn::log::configure(config);
  }
  ~LogCapture() { vorn::log::configure(vorn::log::Config{}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Messages of `target` at `level` that contain `text`.
  [[nodiscard]] std::vector<std::string> find(std::string_view target, vorn::log::Level level,
                                              std::string_view text = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      // With the default empty text, find returns 0 for any message, so target and level alone
      // decide.
      if (r.target == target && r.level == level && r.message.find(text) != std::string::npos)
        out.push_back(r.message);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<vorn::log::Record> records_;
};

}  // namespace vorn::testing
