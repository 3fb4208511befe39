// Killing a process that works on "downloads.db" at random moments loses no
// acknowledged queue item and leaves the file consistent: after reopening
// and recover_in_flight, every item whose enqueue was acknowledged is there
// unless its removal had begun, no dedupe key has two live rows, no row is
// left submitting, and every registry row reads.
//
// The same holds when the child stops itself at the queue's write points:
// a new row stored but not yet in the map, inside the claim transaction,
// and a row deleted but not yet announced.
//
// The child is this test program again, running only QueueKillChild.Loop
// with VORN_KILL_CHILD_DIR set; it reports over its standard output, one
// line per step: "S" once it has opened the file, "A <id>" once an enqueue
// returned, "R <id>" before a step that may remove the item, "K" just
// before it kills itself at a write point. VORN_KILL_POINT names that point
// and VORN_KILL_AT the pass through it that kills.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "downloads/queue/download_queue.hpp"
#include "downloads/download_registry.hpp"
#include "downloads/support.hpp"
#include "downloads/download_info.hpp"

namespace vorn::testing::kill_tests {
namespace {

using download_queue::DownloadQueue;
using download_queue::QueueItem;
using download_queue::QueueItemStatus;
using download_queue::QueueWritePoint;

// Kills at random moments: 200, or as many as two minutes hold once 20 are
// done. Each is a process start and a reopen of the grown database: 0.7 s on
// a fast machine, over 2 s on a loaded two-core one, where 200 outran the
// test's own time limit.
constexpr int kKills = 200;
constexpr int kLeastKills = 20;
constexpr auto kKillBudget = std::chrono::seconds(120);

struct NamedPoint {
  const char* name;
  QueueWritePoint point;
};
constexpr NamedPoint kPoints[] = {{"after_persist", QueueWritePoint::after_persist},
                                  {"inside_claim", QueueWritePoint::inside_claim},
                                  {"after_delete", QueueWritePoint::after_delete}};

// The point the child kills itself at and the pass that does it; set once
// before the loop starts, read by the hook on the loop's thread.
QueueWritePoint g_kill_point = QueueWritePoint::after_persist;
long g_kill_at = 0;
long g_passes = 0;

void say(const std::string& line) {
  const std::string out = line + "\n";
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

void kill_at_point(QueueWritePoint p) {
  if (p != g_kill_point || ++g_passes < g_kill_at) return;
  say("K");
  ::raise(SIGKILL);
}

// Arms the write-point kill when the parent asked for one.
void arm_kill_point() {
  const char* name = std::getenv("VORN_KILL_POINT");
  const char* at = std::getenv("VORN_KILL_AT");
  if (name == nullptr || at == nullptr) return;
  for (const auto& np : kPoints)
    if (std::string_view(name) == np.name) g_kill_point = np.point;
  g_kill_at = std::atol(at);
  download_queue::set_queue_write_hook(kill_at_point);
  ::alarm(30);  // a point never reached ends the child without its "K"
}

QueueItem child_item(int64_t n, int64_t key) {
  QueueItem it;
  it.id = "p" + std::to_string(::getpid()) + "-" + std::to_string(n);
  it.plugin_id = "quillrun";
  it.command = "create_from_url";
  it.args = nlohmann::ordered_json{{"url", "magnet:" + std::to_string(n)}};
  it.dedupe_key = "k" + std::to_string(key);  // keys repeat: live ones dedupe
  it.max_attempts = 8;
  it.display_name = it.id;
  return it;
}

// The child's loop: enqueue, claim, settle one way or another, retry the
// failed, cancel some, and report sessions; until it is killed.
TEST(QueueKillChild, Loop) {
  const char* dir = std::getenv("VORN_KILL_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the kill test's child";
  auto db = downloads::open_downloads_db(std::filesystem::path(dir) / "downloads.db").value();
  auto registry = downloads::DownloadRegistry::open(db).value();
  auto queue = DownloadQueue::open(db).value();
  queue->recover_in_flight();
  arm_kill_point();
  say("S");  // started: the parent's random wait begins now
  std::mt19937_64 rng(static_cast<uint64_t>(::getpid()));
  for (int64_t n = 0;; ++n) {
    auto stored = queue->enqueue(child_item(n, static_cast<int64_t>(rng() % 40)));
    if (stored) say("A " + stored->id);
    for (auto& c : queue->claim_due("quillrun", 2, download_queue::unix_now_secs() + 1)) {
      switch (rng() % 3) {
        case 0:
          say("R " + c.id);
          queue->mark_submitted(c.id, "d");
          break;
        case 1: queue->record_attempt_failure(c.id, "again", 0, false, true); break;
        default: queue->record_attempt_failure(c.id, "given up", 0, true, true); break;
      }
    }
    for (const auto& it : queue->list()) {
      if (it.status == QueueItemStatus::Failed && rng() % 2 == 0) (void)queue->retry(it.id);
      else if (it.status == QueueItemStatus::Pending && rng() % 7 == 0) {
        say("R " + it.id);
        (void)queue->cancel(it.id);
      }
    }
    nlohmann::ordered_json info = {{"id", "s" + std::to_string(n % 5)}, {"pluginId", "quillrun"}, {"name", "n"},
                                   {"status", n % 3 ? "downloading" : "completed"}, {"progressPercent", n % 100},
                                   {"downloadedBytes", n}, {"downloadSpeed", 1}, {"uploadSpeed", 0},
                                   {"createdAt", 1}};
    registry->update_session(info.dump());
    if (n % 11 == 0) registry->remove_session("s" + std::to_string(n % 5));
  }
}

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child start_child(const std::filesystem::path& dir, const char* point = nullptr, long at = 0) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("VORN_KILL_CHILD_DIR", dir.c_str(), 1);
    if (point != nullptr) {
      ::setenv("VORN_KILL_POINT", point, 1);
      ::setenv("VORN_KILL_AT", std::to_string(at).c_str(), 1);
    }
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    ::execl("/proc/self/exe", "kill-child", "--gtest_filter=QueueKillChild.Loop", "--gtest_brief=1", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  c.out = fds[0];
  return c;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// What the parent learnt from the children so far and checks after each.
struct KillLedger {
  std::set<std::string> acked, removing;
  size_t checked_present = 0;

  // Takes in a dead child's lines; answers whether it said "K".
  bool take(const std::string& out) {
    bool killed_itself = false;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("A ", 0) == 0) acked.insert(line.substr(2));
      if (line.rfind("R ", 0) == 0) removing.insert(line.substr(2));
      if (line == "K") killed_itself = true;
    }
    return killed_itself;
  }
};

// Reopens the file as a new start does and checks it: every acknowledged
// item present unless its removal had begun, no row submitting, at most one
// live row per dedupe key, every registry row readable.
void check_reopened(const std::filesystem::path& dir, KillLedger& ledger, const std::string& kill) {
  auto db = downloads::open_downloads_db(dir / "downloads.db").value();
  auto registry = downloads::DownloadRegistry::open(db);
  ASSERT_TRUE(registry.has_value()) << registry.error();
  auto queue = DownloadQueue::open(db).value();
  queue->recover_in_flight();
  std::set<std::string> present;
  for (const auto& it : queue->list()) {
    present.insert(it.id);
    EXPECT_NE(it.status, QueueItemStatus::Submitting) << it.id;
  }
  for (const auto& id : ledger.acked) {
    if (ledger.removing.contains(id)) continue;
    EXPECT_TRUE(present.contains(id)) << kill << ": acknowledged item " << id << " is gone";
    ++ledger.checked_present;
  }
  auto g = db->lock();
  auto dup = g->prepare_cached("SELECT COUNT(*) FROM (SELECT dedupe_key FROM download_queue_items WHERE status IN "
                               "('pending', 'submitting', 'retry_scheduled') GROUP BY dedupe_key HAVING COUNT(*) > 1)")
                 .value();
  ASSERT_TRUE(dup.step().value());
  EXPECT_EQ(dup.column_int64(0), 0) << kill;
  auto submitting = g->prepare_cached("SELECT COUNT(*) FROM download_queue_items WHERE status = 'submitting'").value();
  ASSERT_TRUE(submitting.step().value());
  EXPECT_EQ(submitting.column_int64(0), 0) << kill;
  auto rows = g->prepare_cached("SELECT id, info_json FROM download_sessions").value();
  while (rows.step().value()) {
    auto text = rows.column_text(1).value_or("");
    EXPECT_TRUE(plugins::read_download_info(text).has_value()) << kill << ": " << text;
  }
}

void wait_started(const Child& c) {
  std::string started;
  char ch;
  while (started.find("S\n") == std::string::npos && ::read(c.out, &ch, 1) == 1) started += ch;
}

TEST(QueueKill, AcknowledgedItemsSurviveKillsAtRandomMoments) {
  if (std::getenv("VORN_KILL_CHILD_DIR") != nullptr) GTEST_SKIP();
  ScratchDir dir;
  std::mt19937 rng(12345);
  KillLedger ledger;
  size_t killed_mid_write = 0;
  const auto until = std::chrono::steady_clock::now() + kKillBudget;
  int kills = 0;
  for (; kills < kKills && (kills < kLeastKills || std::chrono::steady_clock::now() < until); ++kills) {
    Child c = start_child(dir.path());
    ASSERT_GT(c.pid, 0);
    wait_started(c);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30'000));
    ::kill(c.pid, SIGKILL);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    if (WIFSIGNALED(status)) ++killed_mid_write;
    ledger.take(read_all(c.out));
    check_reopened(dir.path(), ledger, "kill " + std::to_string(kills));
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("kills %d (signalled %zu), acknowledged enqueues %zu, removals begun %zu, presence checks %zu\n", kills,
              killed_mid_write, ledger.acked.size(), ledger.removing.size(), ledger.checked_present);
  EXPECT_GT(ledger.acked.size(), 0u);
}

// Each write point, reached early and after the file has grown.
TEST(QueueKill, AcknowledgedItemsSurviveKillsAtWritePoints) {
  if (std::getenv("VORN_KILL_CHILD_DIR") != nullptr) GTEST_SKIP();
  ScratchDir dir;
  KillLedger ledger;
  int kills = 0;
  for (const auto& np : kPoints) {
    for (long at : {1L, 2L, 7L, 40L}) {
      const std::string kill = std::string(np.name) + " pass " + std::to_string(at);
      Child c = start_child(dir.path(), np.name, at);
      ASSERT_GT(c.pid, 0);
      const bool killed_itself = ledger.take(read_all(c.out));
      int status = 0;
      ::waitpid(c.pid, &status, 0);
      ASSERT_TRUE(killed_itself) << kill << ": the child never reached the point";
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << kill;
      ++kills;
      check_reopened(dir.path(), ledger, kill);
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::printf("write-point kills %d, acknowledged enqueues %zu, removals begun %zu, presence checks %zu\n", kills,
              ledger.acked.size(), ledger.removing.size(), ledger.checked_present);
  EXPECT_GT(ledger.acked.size(), 0u);
}

}  // namespace
}  // namespace vorn::testing::kill_tests
