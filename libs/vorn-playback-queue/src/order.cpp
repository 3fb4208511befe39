/*
 * Builds a repeatable shuffle of 0 to n - 1 with a Fisher-Yates pass driven by a linear
 * congruential generator, so the same n and seed give the same order.
 */
#include <vorn/playback_queue/order.hpp>

#include <numeric>
#include <utility>

namespace vorn::playback_queue {

std::vector<std::uint64_t> shuffle_permutation(std::uint64_t n, std::uint64_t seed) {
  std::vector<std::uint64_t> perm(n);
  std::iota(perm.begin(), perm.end(), std::uint64_t{0});
  // Needed for n = 0, where n - 1 would wrap to a huge index.
  if (n < 2) return perm;
  // Setting the low bit makes seeds 6 and 7 give the same order.
  std::uint64_t x = seed | 1;
  for (std::uint64_t i = n - 1; i >= 1; --i) {
    x = x * 6364136223846793005ULL + 1;  // modulo 2^64
    const std::uint64_t j = x % (i + 1);
    std::swap(perm[i], perm[j]);
  }
  return perm;
}

}  // namespace vorn::playback_queue
