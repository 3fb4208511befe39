// Removing trees of any depth: a chain thousands of levels deep (paths far
// longer than the system accepts) goes under a small open-file limit,
// whichever of the package code's removals meets it, and links in the tree
// are removed, never followed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "install/packaging.hpp"
#include "install/tree_removal.hpp"
#include "zip_fixture.hpp"

namespace vorn::packaging_test {
namespace {

constexpr int kDeepLevels = 3000;

// Makes `dir` (and its parents) and below it a chain of `levels` folders,
// each holding a file, with a link to `linked` at the bottom; built level
// by level through descriptors, as no path reaches that deep.
void plant_deep_chain(const fs::path& dir, int levels, const fs::path& linked) {
  fs::create_directories(dir);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << i;
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
  }
  ASSERT_EQ(::symlinkat(linked.c_str(), fd, "link"), 0);
  ::close(fd);
}

// The process's open-file limit lowered for one test, far below the depth.
class LowFileLimit {
 public:
  explicit LowFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~LowFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  LowFileLimit(const LowFileLimit&) = delete;
  LowFileLimit& operator=(const LowFileLimit&) = delete;

 private:
  rlimit saved_{};
};

bool removed_entirely(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

using TreeRemovalTest = PackagingTest;

TEST_F(TreeRemovalTest, DeepTreesGoWhicheverRemovalMeetsThem) {
  const std::string zip = build_zip({stored("manifest.json", manifest_json("fixture")), stored("plugin.so", "ELF")});
  const fs::path plugins = tmp_.path() / "plugins";
  struct Case {
    const char* what;
    // Plants the deep tree, removes it the way the case names, and answers
    // the folder that must be gone.
    std::function<fs::path()> run;
  };
  const std::vector<Case> cases = {
      {"removal of a folder",
       [&] {
         const fs::path dir = tmp_.path() / "tree";
         plant_deep_chain(dir, kDeepLevels, sentinel());
         auto removed = pk::remove_path(dir);
         EXPECT_TRUE(removed) << removed.error();
         return dir;
       }},
      {"an extraction folder dropped",
       [&] {
         auto extracted = pk::extract_package(package(zip), true);
         EXPECT_TRUE(extracted) << extracted.error();
         if (!extracted) return fs::path();
         const fs::path dir = extracted->extract_dir;
         plant_deep_chain(dir / "made-later", kDeepLevels, sentinel());
         extracted = fail(std::string("dropped"));
         return dir;
       }},
      {"a killed run's extraction folder at start",
       [&] {
         EXPECT_TRUE(pk::extraction_parent());
         const fs::path dir = parent() / "vorn-plugin-old-abc123";
         plant_deep_chain(dir, kDeepLevels, sentinel());
         pk::remove_leftover_extraction_folders();
         return dir;
       }},
      {"a leftover staging folder in the live plugin's folder",
       [&] {
         auto first = pk::extract_package(package(zip), true);
         EXPECT_TRUE(first) << first.error();
         if (!first) return fs::path();
         EXPECT_TRUE(pk::stage_and_swap_install(*first, plugins));
         const fs::path staging = plugins / "fixture" / ".staging";
         plant_deep_chain(staging, kDeepLevels, sentinel());
         auto again = pk::stage_and_swap_install(*first, plugins);
         EXPECT_TRUE(again) << again.error();
         EXPECT_EQ(read_file(plugins / "fixture" / "plugin.so"), "ELF");
         return staging;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path dir;
    {
      const LowFileLimit limit(128);
      dir = c.run();
    }
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(removed_entirely(dir)) << dir;
    EXPECT_EQ(listing(sentinel()), std::vector<std::string>{"keep"});
  }
}

TEST_F(TreeRemovalTest, WideTreesLinksAndMissingPaths) {
  const fs::path dir = tmp_.path() / "wide";
  for (int i = 0; i < 40; ++i) {
    for (int j = 0; j < 5; ++j) write_file(dir / fmt::format("d{}", i) / fmt::format("e{}", j) / "f", "x");
  }
  fs::create_directory_symlink(sentinel(), dir / "d0" / "to-sentinel");
  fs::create_symlink(sentinel() / "keep", dir / "to-keep");
  auto removed = pk::remove_tree(dir);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed_entirely(dir));
  EXPECT_EQ(listing(sentinel()), std::vector<std::string>{"keep"});

  // A link given as the tree is removed itself; a missing path is no error.
  const fs::path link = tmp_.path() / "link";
  fs::create_directory_symlink(sentinel(), link);
  ASSERT_TRUE(pk::remove_tree(link));
  EXPECT_TRUE(removed_entirely(link));
  EXPECT_EQ(listing(sentinel()), std::vector<std::string>{"keep"});
  EXPECT_TRUE(pk::remove_tree(tmp_.path() / "missing"));
}

}  // namespace
}  // namespace vorn::packaging_test
