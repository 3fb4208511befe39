#include "vorn/base/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace vorn {

void advise_huge_pages(void* data, std::size_t size) noexcept {
  if (size < kHugePageHintMinBytes) return;
  constexpr std::uintptr_t kPage = 4096;
  const auto start = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kPage - 1);
  if (end <= start) return;
  // Only a hint: a kernel without transparent huge pages refuses it, and the
  // buffer works the same.
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace vorn
