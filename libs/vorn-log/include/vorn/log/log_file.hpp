#pragma once
// "vorn.log": one bounded, rotated file shared by its three writers.
//
// The facade's file sink, the standard-error tee's direct appends and the
// fatal-signal handler all write through the same descriptor number. A
// rotation renames the live file and dup2()s a fresh file onto that same
// descriptor, so a writer holding the number (the signal handler cannot take
// locks) never appends to a renamed or deleted file, and every locked append
// counts toward the size bound.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "vorn/base/result.hpp"

namespace vorn::log {

class LogFile {
 public:
  /// Opens (creating, mode 0666 before umask) "<dir>/<base>.log" for appending.
  /// The directory is not created.
  [[nodiscard]] static Result<std::shared_ptr<LogFile>> open(
      const std::filesystem::path& dir, std::uint64_t max_bytes, int keep_files,
      std::string_view base = "vorn");
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  /// Appends `bytes` whole, rotating first when the file would pass the bound.
  void append(std::string_view bytes);
  /// The descriptor number; it stays valid and names the live file across
  /// rotations. For the signal handler's lock-free writes.
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  LogFile(std::filesystem::path path, int fd, std::uint64_t max_bytes, int keep, std::uint64_t size);
  void rotate_locked();

  std::filesystem::path path_;
  int fd_;
  std::uint64_t max_bytes_;
  int keep_;
  std::uint64_t size_;
  std::mutex mutex_;
};

/// The process's shared log file, once the file sink is configured (else null).
[[nodiscard]] std::shared_ptr<LogFile> shared_log_file();

}  // namespace vorn::log
