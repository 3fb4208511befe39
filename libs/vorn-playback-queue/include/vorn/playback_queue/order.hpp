#pragma once
// The shuffled play order: a Fisher-Yates shuffle of 0..n-1 driven by a
// 64-bit linear congruential generator, reproducible on every platform.

#include <cstdint>
#include <vector>

namespace vorn::playback_queue {

/// The positions 0..n-1 shuffled from `seed` (its lowest bit is ignored).
[[nodiscard]] std::vector<std::uint64_t> shuffle_permutation(std::uint64_t n, std::uint64_t seed);

}  // namespace vorn::playback_queue
