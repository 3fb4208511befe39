// The start's claim of its data folder: one program at a time, and the
// temporary files of a write cut off by a kill removed, only while the
// folder is ours and only the writer's own names.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/app/data_folder_lock.hpp"
#include "tests/support/temp_dir.hpp"
#include "vorn/base/atomic_file.hpp"

namespace vorn::data_folder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

std::vector<std::string> leftovers_in(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (is_atomic_write_leftover(e.path().filename().string())) found.push_back(e.path().filename().string());
  std::sort(found.begin(), found.end());
  return found;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A child that replaces the queue file over and over, each text whole and
// large enough that a kill often lands between its temporary write and the
// rename; killed as soon as a temporary file is seen. Whether it was left
// behind (the kill came before the rename).
bool kill_during_a_write(const fs::path& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (char round = 'a';; round = round == 'z' ? 'a' : static_cast<char>(round + 1))
      (void)write_file_atomically(dir / "playback-queue.json", std::string(8 << 20, round));
  }
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (!leftovers_in(dir).empty()) break;
    std::this_thread::sleep_for(1ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return !leftovers_in(dir).empty();
}

TEST(DataFolder, AStartRemovesWhatAKilledWriteLeftAndNothingElse) {
  TempDir dir("vorn-data-folder");
  bool left = false;
  for (int attempt = 0; attempt < 50 && !left; ++attempt) left = kill_during_a_write(dir.path());
  ASSERT_TRUE(left) << "no kill landed between a temporary write and its rename";
  // Names near the writer's that are not its own, and its names on things it never makes.
  const std::vector<std::string> kept = {".notes.txt.abc", ".hidden", "notes.abcdef", ".x.abcde!", "..abcdef"};
  for (const auto& name : kept) std::ofstream(dir.path() / name) << "keep";
  fs::create_directory(dir.path() / ".folder.ABCDEF");
  fs::create_symlink(dir.path() / "playback-queue.json", dir.path() / ".link.ABCDEF");

  auto claimed = claim_data_folder(dir.path(), "/run/user/1/vorn");
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_TRUE(*claimed);
  EXPECT_EQ(leftovers_in(dir.path()), (std::vector<std::string>{".folder.ABCDEF", ".link.ABCDEF"}))
      << "only the writer's own plain files go";
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  // The file itself is one whole earlier text, or absent if no write ended.
  if (fs::exists(dir.path() / "playback-queue.json")) {
    const std::string text = slurp(dir.path() / "playback-queue.json");
    ASSERT_EQ(text.size(), std::size_t(8 << 20));
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
  }
  EXPECT_EQ(owner_instance_folder(dir.path()), "/run/user/1/vorn");
}

// While another process holds the folder, a claim fails without waiting and
// touches nothing there (the owner may be writing); once it is gone, the
// claim succeeds.
TEST(DataFolder, OneProcessAtATimeAndTheOtherLeavesItsFilesAlone) {
  TempDir dir("vorn-data-folder");
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = DataFolderLock::try_lock(dir.path());
    char c = (lock && *lock && (*lock)->write_note("/owner/sockets")) ? 'y' : 'n';
    (void)!::write(from_child[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);  // holds the lock until told
    std::_Exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(from_child[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  std::ofstream(dir.path() / ".playback-queue.json.Ab12Cd") << "being written";

  auto busy = claim_data_folder(dir.path(), "/mine");
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_FALSE(*busy);
  EXPECT_TRUE(fs::exists(dir.path() / ".playback-queue.json.Ab12Cd"));
  EXPECT_EQ(owner_instance_folder(dir.path()), "/owner/sockets");

  (void)!::write(to_child[1], "x", 1);
  ::waitpid(pid, nullptr, 0);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
  auto mine = claim_data_folder(dir.path(), "/mine");
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_TRUE(*mine);
  EXPECT_FALSE(fs::exists(dir.path() / ".playback-queue.json.Ab12Cd"));
  EXPECT_EQ(owner_instance_folder(dir.path()), "/mine");
}

}  // namespace
}  // namespace vorn::data_folder
