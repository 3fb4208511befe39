#pragma once
// A fixed-size byte buffer that starts on a page boundary.
//
// Large reads go into it: a buffer from plain `new` or `malloc` of that size
// comes from `mmap` and starts 16 bytes into its page, and the kernel's copy
// into such a destination runs several times slower than into an aligned one.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>

namespace vorn {

class AlignedBuffer {
 public:
  static constexpr std::size_t kAlignment = 4096;

  /// `size` bytes (uninitialised), the first one on a page boundary. Throws
  /// std::bad_alloc when the memory is not there.
  explicit AlignedBuffer(std::size_t size) : size_(size) {
    const std::size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
    void* p = std::aligned_alloc(kAlignment, rounded == 0 ? kAlignment : rounded);
    if (!p) throw std::bad_alloc();
    bytes_.reset(static_cast<std::byte*>(p));
  }

  [[nodiscard]] std::byte* data() noexcept { return bytes_.get(); }
  [[nodiscard]] const std::byte* data() const noexcept { return bytes_.get(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::span<std::byte> span() noexcept { return {bytes_.get(), size_}; }

 private:
  struct Free {
    void operator()(std::byte* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<std::byte, Free> bytes_;
  std::size_t size_;
};

}  // namespace vorn
