/*
 * Wraps errno texts, complete writes and descriptor closing.
 */
#include "vorn/base/syscall.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vorn {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write of 3 out of 10 bytes leaves 7 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Storing -1 makes a second reset, or the destructor after it, do nothing.
void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace vorn
