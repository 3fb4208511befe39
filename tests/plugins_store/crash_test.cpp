// Crash safety: a child process saving in a loop is killed at each step of
// a save and at random moments; the file must then always hold one whole
// generation, the one before or the one being written.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "plugin_store/plugin_store.hpp"
#include "test_support.hpp"

using namespace vorn::plugins;
using store_test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr int kPlugins = 50;

pid_t spawn(const fs::path& data_dir, const char* point, long save_number) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string n = std::to_string(save_number);
    const std::string plugins = std::to_string(kPlugins);
    ::execl(VORN_STORE_SAVER, VORN_STORE_SAVER, data_dir.c_str(), plugins.c_str(), point, n.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The generation the live file holds, after checking that it is one whole
// document of one generation. -1 when there is no file yet.
long committed_generation(const TempDir& d) {
  if (!fs::exists(d.registry())) return -1;
  auto doc = read_store_document(store_test::read_file(d.registry()));
  EXPECT_TRUE(doc) << doc.error().text();
  if (!doc) return -2;
  const std::string& id = doc->boot_journal.boot_id;
  EXPECT_TRUE(id.starts_with("gen-")) << id;
  const long gen = std::atol(id.c_str() + 4);
  EXPECT_EQ(doc->plugins.size(), static_cast<std::size_t>(kPlugins));
  for (const auto& [pid, p] : doc->plugins) EXPECT_EQ(p.version, std::to_string(gen)) << pid;
  return gen;
}

// Reopening the way the application does must give the same generation,
// with nothing moved aside.
void expect_reopen_gives(const TempDir& d, long gen) {
  auto s = PluginStore::open(d.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data.boot_journal.boot_id, "gen-" + std::to_string(gen));
  EXPECT_EQ(s->data.plugins.size(), static_cast<std::size_t>(kPlugins));
  for (const auto& e : fs::directory_iterator(d.plugins()))
    EXPECT_EQ(e.path().filename().string().find("json.corrupt-"), std::string::npos) << e.path();
}

// Waits for the child; one that outlives a generous bound is killed and
// reported as exit status 0 (which the callers refuse).
int wait_for(pid_t pid) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return 0;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Generation 1 on disk: a child killed right after its first rename.
void first_generation(const TempDir& d) {
  const int status = wait_for(spawn(d.path(), "after_rename", 1));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(committed_generation(d), 1);
}

}  // namespace

TEST(CrashSafety, KilledAtEachStepOfASave) {
  TempDir d;
  int kills = 0;
  struct Point {
    const char* name;
    int generations_committed;  // by the killed save
  } points[] = {{"after_backup", 0}, {"after_temp_write", 0}, {"after_fsync", 0}, {"after_rename", 1}};
  // A first generation on disk, so every later save has a live file to back up.
  ASSERT_NO_FATAL_FAILURE(first_generation(d));
  for (const auto& p : points) {
    for (long save_number : {1L, 2L, 5L}) {
      const long before = committed_generation(d);
      const pid_t pid = spawn(d.path(), p.name, save_number);
      const int status = wait_for(pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << p.name << " status " << status;
      ++kills;
      const long after = committed_generation(d);
      EXPECT_EQ(after, before + save_number - 1 + p.generations_committed) << p.name << " save " << save_number;
      expect_reopen_gives(d, after);
    }
  }
  std::cout << "[ kills  ] injected points: " << kills << "\n";
  RecordProperty("injected_kills", kills);
}

TEST(CrashSafety, KilledAtRandomMoments) {
  TempDir d;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 40'000);
  int kills = 0;
  ASSERT_NO_FATAL_FAILURE(first_generation(d));
  long last = 1;
  for (int i = 0; i < 100; ++i) {
    const pid_t pid = spawn(d.path(), "none", 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    const int status = wait_for(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ++kills;
    const long gen = committed_generation(d);
    EXPECT_GE(gen, last);  // never back past what was already committed
    expect_reopen_gives(d, gen);
    last = gen;
  }
  std::cout << "[ kills  ] random moments: " << kills << ", last generation " << last << "\n";
  RecordProperty("random_kills", kills);
}
