// The queue file's writer: the host hands states over and goes on; the
// thread writes the latest, retries a failure, reports flushes once the
// state is on disk and writes what waits when it ends.

#include <vorn/queue_host/queue_writer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

using namespace vorn;
using namespace vorn::queue_host;
using namespace std::chrono_literals;
namespace pq = vorn::playback_queue;

namespace {

pq::QueueSnapshot stored_state(std::uint64_t r) {
  pq::QueueSnapshot s;
  s.revision = r;
  return s;
}

// A disk whose writes the test holds up, fails or lets through, and that
// records the revisions it stored.
struct GatedDisk {
  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  int failures_left = 0;
  int writing = 0;  // writes begun
  std::vector<std::uint64_t> stored;

  QueueWriter::Write write() {
    return [this](const pq::QueueSnapshot& s) -> Result<void, std::string> {
      std::unique_lock lock(m);
      ++writing;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      if (failures_left > 0) {
        --failures_left;
        return fail(std::string("No space left on device"));
      }
      stored.push_back(s.revision);
      cv.notify_all();
      return {};
    };
  }
  void set_open(bool value) {
    std::lock_guard lock(m);
    open = value;
    cv.notify_all();
  }
  // Waits for `done` (a liveness bound, not a measure of speed).
  template <class F>
  bool wait(F done) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return done(); });
  }
  std::vector<std::uint64_t> revisions() {
    std::lock_guard lock(m);
    return stored;
  }
};

}  // namespace

TEST(QueueWriter, ASlowDiskHoldsUpNoHandOverAndTheLatestStateIsWrittenNext) {
  GatedDisk disk;
  disk.set_open(false);
  QueueWriter writer(disk.write());
  writer.submit(stored_state(1));
  ASSERT_TRUE(disk.wait([&] { return disk.writing == 1; }));
  // The first write hangs; the owner still hands over and asks for a flush.
  auto handed = std::async(std::launch::async, [&] {
    writer.submit(stored_state(2));
    writer.submit(stored_state(3));
  });
  ASSERT_EQ(handed.wait_for(10s), std::future_status::ready) << "a hand-over waited for the disk";
  std::promise<bool> flushed;
  writer.flush([&](bool written) { flushed.set_value(written); });
  auto flush_result = flushed.get_future();
  EXPECT_EQ(flush_result.wait_for(50ms), std::future_status::timeout) << "flushed before the state was on disk";
  disk.set_open(true);
  ASSERT_EQ(flush_result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(flush_result.get());
  // The state in between was never written: only the latest counts.
  EXPECT_EQ(disk.revisions(), (std::vector<std::uint64_t>{1, 3}));
}

TEST(QueueWriter, AFailedWriteIsTriedAgainAfterItsPauseOrAtOnceForANewerStateOrAFlush) {
  struct Case {
    const char* name;
    std::chrono::milliseconds retry;
    bool newer;  // a newer state is handed over while the failing write runs
    bool flush;  // a flush is asked for while it runs
    std::vector<std::uint64_t> stored;
  };
  const Case cases[] = {
      {"after its pause", 20ms, false, false, {1}},
      {"at once for a newer state", 1h, true, false, {2}},
      {"at once for a flush", 1h, false, true, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatedDisk disk;
    disk.failures_left = 1;
    disk.set_open(false);
    QueueWriter writer(disk.write(), c.retry);
    writer.submit(stored_state(1));
    ASSERT_TRUE(disk.wait([&] { return disk.writing == 1; }));
    std::promise<bool> flushed;
    if (c.newer) writer.submit(stored_state(2));
    if (c.flush) writer.flush([&](bool written) { flushed.set_value(written); });
    disk.set_open(true);  // this write fails
    ASSERT_TRUE(disk.wait([&] { return !disk.stored.empty(); }));
    EXPECT_EQ(disk.revisions(), c.stored);
    if (c.flush) {
      EXPECT_TRUE(flushed.get_future().get());
    }
  }
}

TEST(QueueWriter, WhatWaitsIsWrittenBeforeTheWriterEnds) {
  GatedDisk disk;
  disk.set_open(false);
  {
    QueueWriter writer(disk.write());
    writer.submit(stored_state(1));
    ASSERT_TRUE(disk.wait([&] { return disk.writing == 1; }));
    writer.submit(stored_state(7));
    disk.set_open(true);
  }  // ends while revision 7 still waits
  EXPECT_EQ(disk.revisions(), (std::vector<std::uint64_t>{1, 7}));
}
