#pragma once
// Small helpers around POSIX calls.

#include <string>
#include <string_view>
#include <utility>

namespace vorn {

/// The system's text for an errno value ("No such file or directory").
[[nodiscard]] std::string errno_text(int err);

/// Writes all of `bytes` to `fd`, going on after short writes and EINTR.
/// Returns 0, or the errno of the write that failed. Async-signal-safe.
int write_all(int fd, std::string_view bytes) noexcept;

/// Owns a file descriptor and closes it when dropped. Move-only.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept;

 private:
  int fd_;
};

}  // namespace vorn
