// AlignedBuffer: page-aligned at every size, above and below the sizes the
// allocator serves from mmap (where plain allocations start 16 bytes into
// a page), and writable to its last byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "vorn/base/aligned_buffer.hpp"

TEST(AlignedBuffer, StartsOnAPageAndHoldsItsSize) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096},
                                 std::size_t{256} << 10, (std::size_t{1} << 20) + 3}) {
    vorn::AlignedBuffer buf(size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buf.data()) % vorn::AlignedBuffer::kAlignment, 0u) << size;
    EXPECT_EQ(buf.size(), size);
    EXPECT_EQ(buf.span().size(), size);
    if (size > 0) {
      std::memset(buf.data(), 0x5a, size);
      EXPECT_EQ(buf.data()[size - 1], std::byte{0x5a}) << size;
    }
  }
}
