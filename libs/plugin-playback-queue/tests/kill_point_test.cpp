#include <vorn/queue_host/host.hpp>
#include <vorn/queue_host/queue_file.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <random>
#include <string>

using namespace vorn;
using namespace vorn::queue_host;
namespace fs = std::filesystem;
namespace pq = vorn::playback_queue;

namespace {

constexpr std::size_t kKeptEntries = 150;

// The child: restarts from the file, then dispatches in bursts, flushing
// after each burst and reporting each finished write's revision on `out`.
[[noreturn]] void dispatch_until_killed(const fs::path& dir, int out) {
  QueueFile file([dir]() -> Result<fs::path, std::string> { return dir; });
  HostPorts ports;
  ports.now = [] { return HostClock::now(); };
  ports.emit = [](std::string_view, const nlohmann::ordered_json&) {};
  ports.emit_snapshot = [](pq::QueueSnapshot) {};
  ports.set_timer = [](std::uint64_t) {};
  ports.cancel_timer = [] {};
  ports.arm_write_behind = [](std::chrono::milliseconds) {};
  ports.warm_up = [](std::string) {};
  ports.sync_loop = [](pq::Repeat) {};
  ports.persist = [&](const pq::QueueSnapshot& s) -> Result<void, std::string> {
    auto r = file.write(s);
    if (r) {
      const std::uint64_t rev = s.revision;
      if (::write(out, &rev, sizeof rev) != sizeof rev) std::_Exit(3);
    }
    return r;
  };
  auto restored = file.load();
  // The queue is kept near a fixed length (oldest entries removed), so every
  // round writes snapshots of one size instead of ever larger ones.
  std::deque<std::string> ids;
  if (restored) {
    for (const auto& e : restored->entries) ids.push_back(e->id);
  }
  QueueHost host(std::move(ports), std::move(restored));
  const std::string run = std::to_string(::getpid());
  for (std::uint64_t n = 0;; ++n) {
    for (int i = 0; i < 5; ++i) {
      pq::QueueEntry e;
      e.id = "k" + run + "-" + std::to_string(n) + "-" + std::to_string(i);
      e.item.media_id = e.id;
      e.card.title = std::string(200, 'x');  // tens of kilobytes per snapshot
      ids.push_back(e.id);
      (void)host.dispatch(pq::event::AppendEntries{{std::move(e)}, pq::EntryOrigin::Context, true});
    }
    while (ids.size() > kKeptEntries) {
      (void)host.dispatch(pq::event::Remove{ids.front()});
      ids.pop_front();
    }
    host.flush();
  }
}

}  // namespace

// A child killed at random moments never leaves a cut-off file: each restart
// reads the old or the new snapshot, and after the first finished write the
// queue is never empty again.
TEST(QueueFileKillPoints, TheFileIsAlwaysTheOldOrTheNewSnapshot) {
  const char* env = std::getenv("VORN_QUEUE_KILL_POINTS");
  const int rounds = env ? std::atoi(env) : 200;
  // A SIGKILL leaves the page cache alone, so memory-backed storage (where
  // the system has it) shows the same states as a disk without the cost of
  // its flushes.
  std::error_code no_shm;
  const fs::path base = fs::is_directory("/dev/shm", no_shm) ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = base / ("vorn-queue-kill-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::mt19937 rng(7);
  std::uint64_t last_done = 0;
  bool any_done = false;
  int torn = 0, empty_after_write = 0, writes = 0;
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      dispatch_until_killed(dir, fds[1]);
    }
    ::close(fds[1]);
    auto take_report = [&](std::uint64_t rev) {
      last_done = rev;
      any_done = true;
      ++writes;
    };
    std::uint64_t rev = 0;
    // Three rounds in four wait for the child's first finished write, so the
    // kill falls among later writes however slowly the disk syncs; the
    // fourth kills it at any moment from its start.
    if (round % 4 != 0) {
      pollfd ready{fds[0], POLLIN, 0};
      if (::poll(&ready, 1, 10000) == 1 && ::read(fds[0], &rev, sizeof rev) == sizeof rev) take_report(rev);
    }
    ::usleep(2000 + rng() % 40000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    while (::read(fds[0], &rev, sizeof rev) == sizeof rev) take_report(rev);
    ::close(fds[0]);
    // What a restart finds: the last finished write, or the one after it
    // if the kill came between its rename and its report.
    auto snap = load_queue_snapshot(dir);
    if (any_done) {
      if (!snap) {
        ++torn;
      } else {
        if (snap->entries.empty()) ++empty_after_write;
        EXPECT_GE(snap->revision, last_done);
        last_done = snap->revision;
      }
    }
  }
  std::cout << "kill points: " << rounds << ", finished writes: " << writes << ", unreadable files: " << torn
            << ", empty queues after a write: " << empty_after_write << "\n";
  EXPECT_TRUE(any_done);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(empty_after_write, 0);
  fs::remove_all(dir);
}
