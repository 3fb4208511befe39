#pragma once
// What the GTK shell counts about itself, for tests and diagnostics.

#include <cstdint>

namespace vorn::shell {

/// How many pending answers' WebKit objects (a script-message reply with its
/// JSC context, a custom-scheme request) the GTK shell has released, by the
/// thread that released them, since the process started. Every one belongs
/// on the GTK thread.
struct WebKitReleaseCounts {
  std::uint64_t on_gtk_thread = 0;
  std::uint64_t off_gtk_thread = 0;
};
[[nodiscard]] WebKitReleaseCounts webkit_release_counts();

}  // namespace vorn::shell
