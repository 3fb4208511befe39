/*
 * Checks the semaphore's permit count, first on one thread through release, move and destruction,
 * then with eight threads contending for three permits.
 */
#include "vorn/runtime/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using vorn::rt::Semaphore;

TEST(Semaphore, TryAcquireTakesFreePermitsOnly) {
  auto s = std::make_shared<Semaphore>(2);
  auto a = s->try_acquire();
  auto b = s->try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(s->available_permits(), 0u);
  EXPECT_FALSE(s->try_acquire().has_value());
  a->release();
  a->release();  // once only
  EXPECT_EQ(s->available_permits(), 1u);
  {
    auto moved = std::move(*b);  // the moved-from permit gives nothing back
    b.reset();
    EXPECT_EQ(s->available_permits(), 1u);
  }
  // Leaving the scope destroyed moved, which still held b's permit: 1 becomes 2.
  EXPECT_EQ(s->available_permits(), 2u);
  // A permit outlives the last other handle of its semaphore.
  auto late = s->try_acquire();
  s.reset();
  late.reset();
}

TEST(Semaphore, ThreadsNeverHoldMoreThanThePermits) {
  auto s = std::make_shared<Semaphore>(3);
  std::atomic<int> holding{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (auto p = s->try_acquire()) {
          int now = ++holding;
          int seen = most.load();
          // A failed exchange reloads seen, so the loop ends once most is at least now.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Must come before p gives its permit back; otherwise another thread could acquire it
          // first and push holding to 4.
          --holding;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(s->available_permits(), 3u);
}

}  // namespace
