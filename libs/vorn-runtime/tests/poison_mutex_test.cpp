/*
 * Checks locks that refuse further use once a holder has failed by exception. A helper takes a
 * guard and throws while holding it; the tests then look at the poison flag, the fixed error text,
 * and how access is regained. The protected value survives poisoning, and clear_poison() only
 * reopens the lock. For the read-write lock, a failing writer poisons but a failing reader does
 * not.
 */
#include "vorn/runtime/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn::rt {
namespace {

// `take` picks the kind of access. The guard lives inside the try block, so the throw destroys it
// during unwinding, which is what the lock must notice; the exception itself ends here.
template <class Lock, class Take>
void fail_while_holding(Lock& lock, Take take) {
  try {
    auto g = take(lock);
    ASSERT_TRUE(g.has_value());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonMutex, HolderThatThrowsPoisonsWithTheFixedText) {
  PoisonMutex<std::vector<int>> m("plugin store mutex poisoned", std::vector<int>{1, 2});
  {
    auto g = m.lock();
    ASSERT_TRUE(g.has_value());
    (*g)->push_back(3);
  }
  EXPECT_FALSE(m.is_poisoned()) << "a normal release does not poison";

  fail_while_holding(m, [](auto& l) { return l.lock(); });
  EXPECT_TRUE(m.is_poisoned());
  auto r = m.lock();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "plugin store mutex poisoned");
  EXPECT_EQ(r.error().detail(), "poisoned lock: another task failed inside");

  {
    auto g = m.lock_ignoring_poison();  // repair access; the lock is still usable
    EXPECT_EQ(g->size(), 3u);
  }
  m.clear_poison();
  auto again = m.lock();
  ASSERT_TRUE(again.has_value());
  // Still {1, 2, 3}: neither the failure nor clearing the poison reset the value.
  EXPECT_EQ((*again)->size(), 3u);
}

TEST(PoisonMutex, LockTakenWhileAlreadyUnwindingDoesNotPoison) {
  PoisonMutex<int> m("tray mutex poisoned", 0);
  struct LocksInDestructor {
    PoisonMutex<int>* m;
    // An exception is already in flight both when the guard is taken and when it is released.
    // Poisoning on that fact alone would be wrong here; only an exception that begins while the
    // guard is held counts.
    ~LocksInDestructor() {
      auto g = m->lock();  // taken and released during unwinding, normally
      if (g) **g = 1;
    }
  };
  try {
    LocksInDestructor l{&m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(**m.lock(), 1);
}

TEST(PoisonMutex, ExcludesConcurrentHolders) {
  PoisonMutex<long> m("counter mutex poisoned", 0L);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      // The temporary guard lives to the end of the full expression, so the whole read, increment
      // and write happens under the lock. 4 threads * 10000 gives the 40000 below.
      for (int i = 0; i < 10000; ++i) ++**m.lock();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(**m.lock(), 40000L);
}

TEST(PoisonRwLock, OnlyAFailingWriterPoisons) {
  PoisonRwLock<std::string> slot("dispatcher slot poisoned", "dispatcher");
  fail_while_holding(slot, [](auto& l) { return l.read(); });
  EXPECT_FALSE(slot.is_poisoned()) << "a failing reader cannot have changed the value";
  {
    auto r1 = slot.read();
    // Taken while r1 is held on the same thread; an exclusive read lock would hang here.
    auto r2 = slot.read();  // readers share
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(**r1, "dispatcher");
  }
  // Both read guards ended with their scope, or this writer would wait for them forever.
  fail_while_holding(slot, [](auto& l) { return l.write(); });
  EXPECT_TRUE(slot.is_poisoned());
  // A writer's failure shuts out readers as well as writers, with the same text.
  for (bool write : {false, true}) {
    std::string msg = write ? slot.write().error().message() : slot.read().error().message();
    EXPECT_EQ(msg, "dispatcher slot poisoned");
  }
  slot.clear_poison();
  auto w = slot.write();
  ASSERT_TRUE(w.has_value());
  **w = "replaced";
}

}  // namespace
}  // namespace vorn::rt
