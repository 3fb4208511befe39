/*
 * Runs the atomic writer against a real folder, once through a successful replacement and once
 * through failures at the first and the last step. Counting directory entries afterwards shows
 * whether a temporary file stayed behind.
 */
#include "vorn/base/atomic_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process id keeps parallel test processes apart. Cleanup restores the owner's permissions
// first, since a folder without them can't be emptied, and uses error codes so the destructor does
// not throw.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("vorn-atomic-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

}  // namespace

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path file = dir.path / "state.json";
  ASSERT_TRUE(vorn::write_file_atomically(file, "first"));
  // Overwrites an existing file with longer content and an explicit mode, so both must come from
  // the second call.
  ASSERT_TRUE(vorn::write_file_atomically(file, std::string(100000, 'x'), 0600));
  EXPECT_EQ(slurp(file), std::string(100000, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t names = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++names;
  // Only "state.json" may remain.
  EXPECT_EQ(names, 1u);
}

TEST(AtomicFile, AFailedStepLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  // A target that is a folder with something in it: the rename fails.
  const fs::path target = dir.path / "state.json";
  // rename can't put a plain file over a folder, so the write gets through its earlier steps and
  // fails at the last.
  fs::create_directories(target / "inside");
  auto r = vorn::write_file_atomically(target, "new");
  ASSERT_FALSE(r);
  // rfind with position 0 matches only at the start, so this checks which step failed without
  // fixing the system's wording.
  EXPECT_EQ(r.error().rfind("rename: ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  std::size_t names = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++names;
  EXPECT_EQ(names, 1u);
  // A folder that does not exist: nothing can be created.
  auto missing = vorn::write_file_atomically(dir.path / "missing" / "f", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("create: ", 0), 0u) << missing.error();
}
