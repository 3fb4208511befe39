#pragma once
// Small helpers around POSIX calls.

#include <string>
#include <string_view>

namespace vorn {

/// The system's text for an errno value ("No such file or directory").
[[nodiscard]] std::string errno_text(int err);

/// Writes all of `bytes` to `fd`, going on after short writes and EINTR.
/// Returns 0, or the errno of the write that failed. Async-signal-safe.
int write_all(int fd, std::string_view bytes) noexcept;

}  // namespace vorn
