/*
 * Runs small callables on named threads and checks what comes back through the handle: the result,
 * the exception that escaped, or an error when no thread could be created. Two helpers ask the
 * operating system, from inside the running thread, for its real name and stack size, so the tests
 * compare the request with what was applied. A handle can be waited on with a limit first and
 * joined afterwards.
 */
#include "vorn/runtime/named_thread.hpp"

#include "test_support.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace vorn::rt {
namespace {

using namespace std::chrono_literals;

// Linux names take at most 16 bytes with the terminator, so 32 is ample; the zeroed buffer yields
// an empty string if the call fails.
std::string os_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Reads the attributes of the live thread, which must be destroyed after a successful query. A
// failed query gives 0, which fails the size check in the caller.
std::size_t own_stack_size() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

TEST(NamedThread, NameAndResult) {
  struct Case {
    std::string name;
    std::string os_name;
  };
  // The second name has 18 bytes and keeps its first 15. The third has 4 + 6 * 2 = 16; a cut at 15
  // would split the last character, so five of them stay, 14 bytes in all.
  for (const Case& c : {Case{"stderr-tee", "stderr-tee"},
                        Case{"vorn-plugin-dlopen", "vorn-plugin-dlo"},
                        Case{"ctx-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "ctx-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}}) {
    SCOPED_TRACE(c.name);
    auto h = run_on_named_thread(c.name, 0, [] { return std::make_pair(current_thread_name(), os_thread_name()); });
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ(h->name(), c.name);
    auto r = h->join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, c.name) << "the full name stays readable";
    EXPECT_EQ(r->second, c.os_name) << "the OS keeps 15 bytes, cut at a character boundary";
  }
}

TEST(NamedThread, StackSizeIsApplied) {
  constexpr std::size_t k8MiB = 8u << 20;
  // 1, 3, 8 and 16 MiB: a stack fixed at 8 MiB would fail the last.
  for (std::size_t requested : {std::size_t{1} << 20, std::size_t{3} << 20, k8MiB, std::size_t{16} << 20}) {
    auto h = run_on_named_thread("ctx-builder", requested, [] { return own_stack_size(); });
    ASSERT_TRUE(h.has_value());
    auto size = h->join();
    ASSERT_TRUE(size.has_value());
    // At least what was asked (glibc may hand out a larger cached stack).
    EXPECT_GE(*size, requested);
  }
}

TEST(NamedThread, ExceptionIsCaughtReportedAndHandedToJoin) {
  // Set up before the thread starts, so the report cannot be missed.
  testing::PanicRecorder panics;
  auto h = run_on_named_thread("failing", 0, []() -> int { throw std::runtime_error("dlopen exploded"); });
  ASSERT_TRUE(h.has_value());
  auto r = h->join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "dlopen exploded");
  EXPECT_EQ(panics.payloads(), std::vector<std::string>{"dlopen exploded"});
}

TEST(NamedThread, WaitForWithALimitThenJoin) {
  std::promise<void> go;
  auto gate = go.get_future();
  auto h = run_on_named_thread("exit-shutdown", 0, [&] { gate.wait(); });
  ASSERT_TRUE(h.has_value());
  // The gate is still shut, so the limit runs out; this neither ends the thread nor uses up the
  // handle.
  EXPECT_FALSE(h->wait_for(10ms));
  EXPECT_FALSE(h->is_finished());
  go.set_value();
  EXPECT_TRUE(h->wait_for(10s));
  EXPECT_TRUE(h->join().has_value());
}

TEST(NamedThread, CreationFailureIsAnErrorValue) {
  // More stack than the address space can hold: pthread_create refuses.
  auto h = run_on_named_thread("too-big", std::size_t{1} << 52, [] { return 1; });
  ASSERT_FALSE(h.has_value());
  EXPECT_NE(h.error().message().find("too-big"), std::string::npos) << h.error().message();
}

TEST(NamedThread, MainThreadAndUnnamedThreads) {
  EXPECT_TRUE(is_main_thread());
  std::string plain_name;
  // Starts as true so that the check fails if the thread never writes it.
  bool plain_is_main = true;
  std::thread([&] {
    // Named through pthread alone, so current_thread_name() has to fall back on the name the OS
    // holds.
    pthread_setname_np(pthread_self(), "plain-os-name");
    plain_name = current_thread_name();
    plain_is_main = is_main_thread();
  }).join();
  EXPECT_EQ(plain_name, "plain-os-name");
  EXPECT_FALSE(plain_is_main);
}

}  // namespace
}  // namespace vorn::rt
