#pragma once
// A hint for a large buffer about to be filled: back it with 2 MiB pages.
//
// Filling tens of MiB of fresh memory takes one page fault per 4 KiB page,
// and on a virtual machine such faults cost more than the copy itself; with
// 2 MiB pages (transparent huge pages in "madvise" mode) the same fill takes
// one fault per 2 MiB. Where the kernel has no such pages nothing changes.

#include <cstddef>
#include <string>

namespace vorn {

/// Buffers below this size are left alone.
inline constexpr std::size_t kHugePageHintMinBytes = std::size_t{4} << 20;

/// Advises huge pages over the whole pages of [data, data + size) when size
/// reaches kHugePageHintMinBytes. Call before the memory is written.
void advise_huge_pages(void* data, std::size_t size) noexcept;

/// The same over the storage `text` has reserved (call right after reserve).
inline void advise_huge_pages(std::string& text) noexcept { advise_huge_pages(text.data(), text.capacity()); }

}  // namespace vorn
