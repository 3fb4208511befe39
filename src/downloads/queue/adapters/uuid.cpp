/*
 * Builds a UUID by filling 16 bytes from the kernel, overwriting the bits that mark version and
 * variant, and writing the result as hex. A failure other than an interrupted call panics.
 */
#include "downloads/queue/adapters/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "vorn/base/panic.hpp"

namespace vorn::download_queue {

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  size_t got = 0;
  while (got < b.size()) {
    // A call may deliver fewer bytes than asked, so the next one continues behind those already
    // received.
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      vorn::panic("getrandom failed for a queue item id");
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace vorn::download_queue
